/*
 * Points the log at its file first, then chooses the level. Each step catches its own exceptions,
 * so a failure with the file does not stop the level from being set.
 */
#include "provider/initialize_logging.h"

#include <string>

#include "provider/local_system.h"
#include "runtime/log.h"
#include "runtime/paths.h"
#include "storage/config_database.h"

namespace {

constexpr const char* kLogFileName = "login.log";

void setLogFile()
{
    try {
        std::string folder;
        if (nc::path::getApplicationDataPath(&folder) == 0)
            nc::logging::setLogFilePath(nc::path::join(folder, kLogFileName));
    } catch (...) {
        // Without a file the log goes on to the standard error stream.
    }
}

void storeDebugLevel()
{
    try {
        nc::setLoggingLevel(nc::logging::DEBUG);
    } catch (...) {
        nc::logging::error("Unable no set 'debug' logging level on db.");
    }
}

}  // namespace

void InitializeLogging()
{
    setLogFile();
    try {
        // Under another account the database is not read at all, so this choice cannot lead to the
        // DEBUG fallback below.
        const int level = IsRunningAsLocalSystem() ? nc::getLoggingLevel() : nc::logging::OFF;
        nc::logging::exchangeLevel(level);
    } catch (...) {
        nc::logging::info(
            "Unable to get current logging level from db, saving 'debug' level as default.");
        // Applied before it is stored, so DEBUG holds for this process even when the database
        // write fails too.
        nc::logging::exchangeLevel(nc::logging::DEBUG);
        storeDebugLevel();
    }
}
