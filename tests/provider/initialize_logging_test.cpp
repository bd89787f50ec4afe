// The module's logging set-up: the log file, and the level read from, or stored into, the
// configuration database of a real encrypted file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "provider/initialize_logging.h"
#include "runtime/log.h"
#include "storage/config_database.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

// Checks what InitializeLogging leaves behind: the current level, the log file path, the lines it
// reported and the level in the configuration database. Each test prepares the simulated machine,
// runs the set-up once per situation and then reads these back. The two texts here must match the
// module's messages exactly, because logged() searches for them.
constexpr const char* kUnreadable =
    "Unable to get current logging level from db, saving 'debug' level as default.";
constexpr const char* kNotStored = "Unable no set 'debug' logging level on db.";

class InitializeLoggingTest : public qvtest::SimulatedMachineTest {
protected:
    // The level of the logged line, "" when it was not logged.
    std::string logged(const std::string& line) const
    {
        // If the log file does not exist the stream reads as empty, and the search then rests on
        // the captured stderr alone.
        std::ifstream file(appFile("login.log"), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(file)), {});
        return qvtest::logLineLevel(text + stderr_.text(), line);
    }
    bool configurationExists() const { return std::filesystem::exists(appFile(".qvconf")); }

    qvtest::StderrCapture stderr_;
};

TEST_F(InitializeLoggingTest, ProcessNotRunningAsLocalSystemLogsNothing)
{
    // A user SID other than LocalSystem's; the path is still set below, but the level stays OFF.
    qvsim::setProcessUserSid("S-1-5-21-7-8-9-1001");
    InitializeLogging();
    EXPECT_EQ(nc::logging::currentLevel(), nc::logging::OFF);
    EXPECT_EQ(nc::logging::logFilePath(), appFile("login.log"));
    // The configuration database was not looked at: not even the folder was made.
    EXPECT_FALSE(std::filesystem::exists(appFolder()));
}

TEST_F(InitializeLoggingTest, StoredLevelIsUsed)
{
    nc::ConfigurationDB(0).set_logging_level(nc::logging::WARN);
    InitializeLogging();
    EXPECT_EQ(nc::logging::currentLevel(), nc::logging::WARN);
    EXPECT_EQ(logged(kUnreadable), "");
}

TEST_F(InitializeLoggingTest, MissingLevelIsStoredAsDebug)
{
    // Storing an empty configuration creates a database that opens but holds no level, unlike the
    // cases of the next test, where storing fails too.
    nc::ConfigurationDB(0).set<std::string>("configuration", "{}");
    nc::logging::exchangeLevel(nc::logging::DEBUG);
    InitializeLogging();
    EXPECT_EQ(nc::logging::currentLevel(), nc::logging::DEBUG);
    EXPECT_EQ(logged(kUnreadable), "INFO");
    EXPECT_EQ(logged(kNotStored), "");
    // OPEN_EXISTING keeps this check from creating the database it is meant to find.
    EXPECT_EQ(nc::ConfigurationDB(nc::ConfigurationDB::OPEN_EXISTING).get_logging_level(), 4);

    // The line went to the log file.
    std::ifstream file(appFile("login.log"));
    // logged() also accepts a line found only on stderr, so the file is read here by itself.
    const std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_NE(text.find(kUnreadable), std::string::npos) << text;
}

TEST_F(InitializeLoggingTest, LevelThatCannotBeStoredEitherStaysDebug)
{
    const struct {
        const char* name;
        void (*machine)();
        bool logFile;  // whether the log has a file
    } cases[] = {
        {"no configuration database", [] {}, true},
        {"no master key",
         [] { qvsim::deleteRegistryValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"); },
         true},
        {"no program-data folder", [] { qvsim::reset(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Path and level outlive a case; without this the last case, which expects an empty path,
        // would still see the one set before it.
        nc::logging::setLogFilePath("");
        nc::logging::exchangeLevel(nc::logging::DEBUG);
        // Lines captured in an earlier case would otherwise satisfy this one's checks.
        stderr_.clear();
        // Runs after the machine root is set, so the last case's reset takes that root away again.
        c.machine();
        InitializeLogging();
        EXPECT_EQ(nc::logging::logFilePath(), c.logFile ? appFile("login.log") : "");
        EXPECT_EQ(nc::logging::currentLevel(), nc::logging::DEBUG);
        EXPECT_EQ(logged(kUnreadable), "INFO");
        EXPECT_EQ(logged(kNotStored), "ERROR");
        EXPECT_FALSE(configurationExists());
        // logged() reads this file, so an old one would carry its lines into the next case.
        // Removing a file that does not exist is no error.
        std::filesystem::remove(appFile("login.log"));
        // Undoes the case's change, such as the deleted MachineGuid; the reset also drops the
        // root, which is therefore set again.
        qvsim::reset();
        qvsim::setMachineRoot(root_.path());
    }
}

}  // namespace
