// The grace period as the login flow and the tiles see it: whether it runs, the time left as the
// tile shows it, and its end after a successful logon. The environment starts the period when it
// is built; the system clock is held and moved by the tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "grace_period/final_time_stamp_cache.h"
#include "grace_period/grace_period.h"
#include "loginflow/grace_period_state/grace_period_state.h"
#include "platform/sim/machine.h"
#include "runtime/exceptions.h"
#include "storage/preferences.h"
#include "tests/loginflow/login_flow_machine.h"
#include "tests/support/expect_throws.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"

namespace {

namespace gp = nc::grace_period;
using qvtest::LogLine;
using qvtest::loginflow::hasLine;

// The row holds the period's end as decimal text, in whole minutes since 1970; -1 marks a finished
// period.
constexpr const char* kKey = "grace_period_final_time_stamp";
// 60 seconds of 10,000,000 units of 100 ns each.
constexpr std::int64_t kTicksPerMinute = 600000000;
// 2025-01-05 07:03:00 UTC in 100-ns units since 1970: minute 28934343.
constexpr std::int64_t kBuilt = 17360605800000000LL;
// kBuilt / kTicksPerMinute divides without remainder, so the held clock stands exactly at the
// start of this minute.
constexpr std::int32_t kBuiltMinute = 28934343;

// Holds the clock at kBuilt and keeps the process-wide stamp cache from carrying a value from one
// test into the next. Tests write a row either before the environment is built, to see how the
// build treats it, or afterwards through storeAsAnotherProcess.
class GracePeriodStateTest : public qvtest::loginflow::LoginFlowMachineTest {
protected:
    void SetUp() override
    {
        LoginFlowMachineTest::SetUp();
        // Zero means nothing has been read yet, so the next query goes to the stored row.
        gp::detail::finalTimeStampCache.store(0);
        // Must precede the install: the environment computes the stamp from this clock while it is
        // being built.
        qvsim::setSystemTime(kBuilt);
    }
    void TearDown() override
    {
        gp::detail::finalTimeStampCache.store(0);
        LoginFlowMachineTest::TearDown();
    }

    // Building the environment may itself write the stamp, so a test that wants an earlier row
    // must store it before calling this.
    static nc::Environment& installGracePeriod(int days, int accessLevel = 0)
    {
        nlohmann::json document = qvtest::loginflow::baseDocument();
        document["grace_period"] = days;
        document["access_level"] = accessLevel;
        return install(document);
    }
    static void store(const std::string& text) { nc::Preferences().set<std::string>(kKey, text); }
    static std::string stored() { return nc::Preferences().get<std::string>(kKey); }
    // A stored time stamp as another process wrote it: this process has not read it yet.
    static void storeAsAnotherProcess(const std::string& text)
    {
        // The row is written first and the cache emptied after it; with a stamp still cached, the
        // queries could go on answering from the old one.
        store(text);
        gp::detail::finalTimeStampCache.store(0);
    }
};

TEST_F(GracePeriodStateTest, TheEnvironmentStartsSevenDaysThatRunDownWithTheClock)
{
    installGracePeriod(7);
    // 28934343 + 7 * 1440 = 28944423.
    EXPECT_EQ(stored(), "28944423");
    EXPECT_TRUE(gp::isGracePeriodEnabled());
    EXPECT_TRUE(gp::isGracePeriodActive());
    EXPECT_EQ(gp::remainingTime(), 10080);
    EXPECT_EQ(gp::remainingTimeText(), "7 days 00:00 hours");

    // 10079 minutes are left: 6 * 1440 = 8640, and the other 1439 are 23 hours 59 minutes.
    qvsim::setSystemTime(kBuilt + kTicksPerMinute);
    EXPECT_EQ(gp::remainingTimeText(), "6 days 23:59 hours");
    // Within the minute nothing changes.
    qvsim::setSystemTime(kBuilt + 2 * kTicksPerMinute - 1);
    EXPECT_EQ(gp::remainingTimeText(), "6 days 23:59 hours");
}

TEST_F(GracePeriodStateTest, TheTimeLeftAsTheTileShowsIt)
{
    installGracePeriod(7);
    // The largest unit left decides the form. 3065 = 2 * 1440 + 185 gives 2 days and 03:05; below
    // 1440 the day part goes, and below 60 only minutes remain. A stamp equal to the current
    // minute already counts as run out.
    const struct {
        std::int64_t stamp;
        const char* text;
        bool active;
    } cases[] = {
        {kBuiltMinute + 3065, "2 days 03:05 hours", true},
        {kBuiltMinute + 1447, "1 day 00:07 hours", true},
        {kBuiltMinute + 1440, "1 day 00:00 hours", true},
        {kBuiltMinute + 185, "03:05 hours", true},
        {kBuiltMinute + 60, "01:00 hours", true},
        {kBuiltMinute + 59, "59 minutes", true},
        {kBuiltMinute + 5, "05 minutes", true},
        {kBuiltMinute + 1, "01 minutes", true},
        {kBuiltMinute, "00 minutes", false},         // runs out this minute
        {kBuiltMinute - 4000, "00 minutes", false},  // run out days ago
        {-1, "00 minutes", false},                   // finished
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        storeAsAnotherProcess(std::to_string(c.stamp));
        EXPECT_EQ(gp::remainingTimeText(), c.text);
        EXPECT_EQ(gp::isGracePeriodActive(), c.active);
        // Unlike the text, which stops at "00 minutes", the number is not clamped: a stamp 4000
        // minutes back gives -4000, and the finished mark gives -1 - 28934343.
        EXPECT_EQ(gp::remainingTime(), c.stamp - kBuiltMinute);
    }
}

TEST_F(GracePeriodStateTest, WithoutAConfiguredPeriodAStoredOneDoesNotCount)
{
    // A period still running from an earlier configuration: 0 days turn it off, untouched.
    store(std::to_string(kBuiltMinute + 600));
    installGracePeriod(0);
    EXPECT_FALSE(gp::isGracePeriodEnabled());
    EXPECT_FALSE(gp::isGracePeriodActive());
    for (const bool skip : {false, true}) EXPECT_FALSE(gp::needToFinishGracePeriod(skip));
    // The yes/no queries answer false when the period is turned off, but both time queries throw,
    // so callers have to check isGracePeriodEnabled first.
    qvtest::expectThrows<gp::GracePeriodException>([] { gp::remainingTimeText(); },
                                                    "Grace period needs to be enable.", 1137);
    qvtest::expectThrows<gp::GracePeriodException>([] { gp::remainingTime(); },
                                                    "Grace period needs to be enable.", 1137);
    EXPECT_EQ(stored(), std::to_string(kBuiltMinute + 600));
}

TEST_F(GracePeriodStateTest, AnUnreadableStampIsNoRunningPeriod)
{
    // Stored before the install, so that the environment finds a row when it decides whether to
    // start a period.
    store("abc");
    installGracePeriod(7);
    EXPECT_EQ(stored(), "abc");  // a row exists: nothing is started
    EXPECT_FALSE(gp::isGracePeriodActive());
    for (const bool skip : {false, true}) EXPECT_FALSE(gp::needToFinishGracePeriod(skip));
    // The yes/no queries take the bad row as no period; asking for the time left reports it,
    // quoting the text.
    qvtest::expectThrows<gp::GracePeriodException>(
        [] { gp::remainingTimeText(); }, "Unexpected timestamp from db 'abc'", 1137);
}

TEST_F(GracePeriodStateTest, NoStampWhenTheAccessLevelStartedNone)
{
    // With access level 3 the build writes no row although seven days are configured, so the
    // period is enabled yet not active.
    installGracePeriod(7, 3);
    EXPECT_FALSE(nc::Preferences().exists(kKey));
    EXPECT_TRUE(gp::isGracePeriodEnabled());
    EXPECT_FALSE(gp::isGracePeriodActive());
    for (const bool skip : {false, true}) EXPECT_FALSE(gp::needToFinishGracePeriod(skip));
    // Here the error of the missing row itself comes through, with its own code 1135, not a
    // GracePeriodException.
    EXPECT_EQ(qvtest::raised<nc::KeyValueDBException>([] { gp::remainingTime(); }).getCode(), 1135);
    EXPECT_EQ(qvtest::raised<nc::KeyValueDBException>([] { gp::remainingTimeText(); }).getCode(),
              1135);
}

TEST_F(GracePeriodStateTest, ALogonEndsTheRunningPeriodOnlyWhenTheUserSkippedIt)
{
    installGracePeriod(7);
    // A period that has run out needs finishing whatever the flag says, while one with even a
    // minute left needs it only when skipped. The mark -1 is also below the current minute but
    // must not count as run out, or every logon would finish it again.
    const struct {
        const char* what;
        std::string stamp;
        bool whenKept;     // skip flag clear
        bool whenSkipped;  // skip flag set
    } cases[] = {
        {"running", std::to_string(kBuiltMinute + 1), false, true},
        {"run out this minute", std::to_string(kBuiltMinute), true, true},
        {"run out long ago", std::to_string(kBuiltMinute - 10080), true, true},
        {"finished", "-1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storeAsAnotherProcess(c.stamp);
        EXPECT_EQ(gp::needToFinishGracePeriod(false), c.whenKept);
        EXPECT_EQ(gp::needToFinishGracePeriod(true), c.whenSkipped);
    }
}

TEST_F(GracePeriodStateTest, FinishingStoresTheMarkAndClearsThePasswordOnlyFlag)
{
    nc::Environment& environment = installGracePeriod(7);
    environment.gracePeriodPasswordOnly.store(true);
    environment.skipGraceValidation.store(true);
    // All 10080 minutes are still left, so only the skip flag makes this true.
    ASSERT_TRUE(gp::needToFinishGracePeriod(environment.skipGraceValidation.load()));

    const auto lines = qvtest::logged([] { gp::finishGracePeriod(); });
    EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", "Store grace_period_final_time_stamp=-1"}));
    EXPECT_EQ(stored(), "-1");
    EXPECT_FALSE(environment.gracePeriodPasswordOnly.load());
    EXPECT_TRUE(environment.skipGraceValidation.load()) << "the user's choice is not touched";

    // For good: in this process and in a later one.
    for (int process = 0; process < 2; ++process) {
        // The first round runs with whatever finishing left in the cache; the second starts with
        // the cache emptied at the end of the first, so its answers rest on the stored -1.
        SCOPED_TRACE(process);
        EXPECT_FALSE(gp::isGracePeriodActive());
        // The finished row also keeps a new period of seven days from starting.
        EXPECT_FALSE(gp::needToStartGracePeriod(7));
        EXPECT_FALSE(gp::needToFinishGracePeriod(false));
        EXPECT_FALSE(gp::needToFinishGracePeriod(true));
        EXPECT_EQ(gp::remainingTimeText(), "00 minutes");
        gp::detail::finalTimeStampCache.store(0);
    }
}

TEST_F(GracePeriodStateTest, FinishingPassesFailuresOfThePreferences)
{
    nc::Environment& environment = installGracePeriod(7);
    environment.gracePeriodPasswordOnly.store(true);
    // A second connection takes SQLite's write lock, so the store inside finishGracePeriod fails.
    auto writer = rawFile(".qvpref");
    ASSERT_EQ(writer->exec("BEGIN IMMEDIATE;"), 0);
    EXPECT_THROW(gp::finishGracePeriod(), nc::PreferencesException);
    // Releases the lock before the state is checked.
    ASSERT_EQ(writer->exec("COMMIT;"), 0);
    // The flag may be cleared only once the mark is stored; a failed store has to leave both the
    // flag and the running period as they were.
    EXPECT_TRUE(environment.gracePeriodPasswordOnly.load()) << "nothing was finished";
    EXPECT_TRUE(gp::isGracePeriodActive());
}

}  // namespace
