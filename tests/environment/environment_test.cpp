// The process environment on the simulated machine. It is built once per process, so every test
// runs in a process of its own (CTest) and starts before the first getEnvironment.
#include "environment/environment.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "grace_period/grace_period.h"
#include "idp/authenticator.h"
#include "runtime/messages.h"
#include "storage/capabilities_table.h"
#include "storage/config_database.h"
#include "storage/data_store.h"
#include "storage/oath_table.h"
#include "storage/preferences.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"
#include "tools/qvconf/qvconf.h"

namespace {

using json = nlohmann::json;

// With the defaults the grace period is 0 and seeds are kept, so a test passes only the values it
// is about.
json document(int accessLevel = 0, int gracePeriod = 0, bool storeSeeds = true)
{
    json result = qvtest::minimalDocument();
    result["version"] = "v2";
    result["apis"][0]["host"] = "https://127.0.0.1:1/r";
    result["access_level"] = accessLevel;
    result["grace_period"] = gracePeriod;
    result["store_seeds"] = storeSeeds;
    return result;
}

class EnvironmentTest : public qvtest::SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        // Set after the base class's own set-up, since several tests count an information line
        // that the environment logs when it is built.
        nc::logging::exchangeLevel(nc::logging::INFO);
    }
    static void install(const json& configuration)
    {
        qvconf::writeConfiguration(configuration.dump(), std::nullopt);
    }
    static std::size_t count(const std::vector<std::string>& lines, const std::string& text)
    {
        // Compares whole lines, so a line that merely contains the text is not counted.
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }
};

// Two threads race for the first call. Both must get the same address, and so must a third call
// made after they have finished.
TEST_F(EnvironmentTest, ThreadsCallingFirstAtOnceShareOneEnvironmentBuiltOnce)
{
    install(document());
    qvtest::StderrCapture capture;
    nc::Environment* seen[2] = {};
    // Each thread writes its own slot, so no lock is needed; the joins make both slots readable
    // here.
    std::thread first([&] { seen[0] = &nc::getEnvironment(); });
    std::thread second([&] { seen[1] = &nc::getEnvironment(); });
    first.join();
    second.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(&nc::getEnvironment(), seen[0]);

    const nc::Environment& environment = *seen[0];
    EXPECT_EQ(environment.configuration.version, "v2");
    EXPECT_NE(environment.authenticator, nullptr);
    EXPECT_NE(environment.memoryPrefs, nullptr);
    EXPECT_FALSE(environment.gracePeriodPasswordOnly);
    EXPECT_FALSE(environment.skipGraceValidation);
    EXPECT_FALSE(environment.followIdpRedirects);
    EXPECT_EQ(environment.domainJoinType, nc::domain::kNotJoined);
    // Three calls were made, yet one line is expected: a second build would log it again even if
    // the addresses matched.
    EXPECT_EQ(count(qvtest::logLineTexts(capture.text()),
                    "Initialized environment on domain type: Not Joined"),
              1u);
}

TEST_F(EnvironmentTest, AMissingConfigurationThrowsAndTheNextCallStartsAgain)
{
    qvtest::StderrCapture capture;
    // Nothing has been installed yet, so the build fails. The failure must not stick: after the
    // install, the same process builds the environment normally.
    EXPECT_THROW(nc::getEnvironment(), nc::Exception);
    install(document());
    EXPECT_EQ(nc::getEnvironment().configuration.apis.size(), 1u);
}

TEST_F(EnvironmentTest, MessagesComeFromTheEnvironmentsTable)
{
    install(document());
    qvtest::StderrCapture capture;
    // The arguments fill the placeholders in order: "3" replaces the first %s and "phone" the
    // second.
    EXPECT_EQ(nc::i18n::getMessage(122, "3", "phone"), "Tap '3' character on your phone");
    // The first message built the environment.
    EXPECT_EQ(count(qvtest::logLineTexts(capture.text()),
                    "Initialized environment on domain type: Not Joined"),
              1u);
    // The table itself keeps the unfilled template, so formatting one message does not alter the
    // next.
    EXPECT_EQ(nc::getEnvironment().messageTable->at(122), std::string("Tap '%s' character on your %s"));
}

TEST_F(EnvironmentTest, TheGracePeriodStartsOnceWhenTheAccessLevelHasOne)
{
    // Access level 0 with a grace period of 5; building the environment is all it takes to store
    // the final time stamp.
    install(document(0, 5));
    nc::getEnvironment();
    nc::Preferences preferences;
    ASSERT_TRUE(preferences.exists("grace_period_final_time_stamp"));
    // Written once per machine: a later process finds it and leaves it.
    EXPECT_FALSE(nc::grace_period::needToStartGracePeriod(5));
}

TEST_F(EnvironmentTest, NoGracePeriodForAccessLevelsWithoutOne)
{
    // Keeps the period of 5 from the test above and changes only the access level, to 3, so the
    // level alone must prevent the time stamp.
    install(document(3, 5));
    nc::getEnvironment();
    EXPECT_FALSE(nc::Preferences().exists("grace_period_final_time_stamp"));
}

TEST_F(EnvironmentTest, StoredSeedsArePurgedWhenTheyMayNotBeKept)
{
    install(document(0, 0, false));
    {
        // The inner scope destroys this store before the environment is built. The checks open a
        // new one, so they see what storage holds and not what this object might remember.
        nc::DataStore store;
        nc::OATHTable(store, "cap-1").SetOATHSettings({"GEZDGNBV", 30, 0, 6, "cap-1", "totp"});
        // One totp and one hotp entry under different ids show that the purge covers both kinds
        // and does not stop after the first.
        nc::OATHTable(store, "cap-2").SetOATHSettings({"GEZDGNBV", 3, 0, 6, "cap-2", "hotp"});
    }
    nc::getEnvironment();
    nc::DataStore store;
    // A purged entry shows up as an exception on reading, not as settings with an empty seed.
    EXPECT_THROW(nc::OATHTable(store, "cap-1").GetOATHSettings(), nc::Exception);
    EXPECT_THROW(nc::OATHTable(store, "cap-2").GetOATHSettings(), nc::Exception);
}

// Counterpart of the purge test: only store_seeds differs, so a purge that ignored the setting
// would fail here.
TEST_F(EnvironmentTest, StoredSeedsStayWhenTheyMayBeKept)
{
    install(document(0, 0, true));
    {
        nc::DataStore store;
        nc::OATHTable(store, "cap-1").SetOATHSettings({"GEZDGNBV", 30, 0, 6, "cap-1", "totp"});
    }
    nc::getEnvironment();
    nc::DataStore store;
    EXPECT_EQ(nc::OATHTable(store, "cap-1").GetOATHSettings().seed, "GEZDGNBV");
}

}  // namespace
