/*
 * Opens the encrypted configuration file and gives typed access to its two rows. The free
 * functions at the end build a temporary ConfigurationDB for a single call, so path lookup, key
 * retrieval and opening are repeated each time and no handle is shared between callers.
 */
#include "storage/config_database.h"

#include "runtime/exceptions.h"
#include "runtime/paths.h"
#include "runtime/scope_trace.h"
#include "storage/configuration_reader.h"
#include "storage/master_key.h"

namespace nc {
namespace {

constexpr const char* kFileName = ".qvconf";

}  // namespace

ConfigurationDB::ConfigurationDB(int openMode) : KeyValueDB("")
{
    QV_TRACE(logging::DEBUG);
    const std::string path = path::ensureApplicationDataPath(kFileName);
    const std::string key = getMasterKey();
    if (openMode == OPEN_EXISTING) {
        openFile(path, SqliteDatabase::OPEN_READWRITE, key);
        return;
    }
    // The test must come before openFile: opening with OPEN_CREATE makes the file, and a later
    // test would find it present and leave it without a schema.
    const bool existed = path::fileExists(path);
    openFile(path, SqliteDatabase::OPEN_READWRITE | SqliteDatabase::OPEN_CREATE, key);
    if (!existed) CreateSchema();
}

void ConfigurationDB::checkError(int code, const std::string& message)
{
    if (code != 0) throw ConfigurationDBException(code, message);
}

Configuration ConfigurationDB::get()
{
    QV_TRACE(logging::DEBUG);
    // The explicit template argument selects the base's typed read; a plain get() would call this
    // method again.
    return jsonDeserializeConfiguration(get<std::string>(CONFIGURATION_KEY));
}

int ConfigurationDB::get_logging_level()
{
    QV_TRACE(logging::DEBUG);
    return get<int>(LOGGING_LEVEL_KEY);
}

void ConfigurationDB::set_logging_level(int level)
{
    QV_TRACE(logging::DEBUG);
    set<int>(LOGGING_LEVEL_KEY, level);
}

Configuration getConfigurationFromPersistentStorage()
{
    QV_TRACE(logging::DEBUG);
    return ConfigurationDB(ConfigurationDB::OPEN_EXISTING).get();
}

int getLoggingLevel()
{
    QV_TRACE(logging::DEBUG);
    return ConfigurationDB(ConfigurationDB::OPEN_EXISTING).get_logging_level();
}

void setLoggingLevel(int level)
{
    QV_TRACE(logging::DEBUG);
    ConfigurationDB(ConfigurationDB::OPEN_EXISTING).set_logging_level(level);
}

}  // namespace nc
