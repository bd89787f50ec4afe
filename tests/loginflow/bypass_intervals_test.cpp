// The bypass intervals on the machine's uptime, held and moved by the tests, with the stamps in the
// real preferences file.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "loginflow/intervals/bypass_intervals.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "runtime/exceptions.h"
#include "storage/preferences.h"
#include "tests/loginflow/login_flow_machine.h"
#include "tests/support/expect_throws.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"

namespace {

namespace iv = nc::Interval;
using qvtest::LogLine;
using qvtest::loginflow::hasLine;

constexpr const char* kMfaStamp = "last_tick_count";
constexpr const char* kPasswordStamp = "last_password_login_tick";
constexpr std::uint64_t kMillisecondsPerSecond = 1000;

class BypassIntervalsTest : public qvtest::loginflow::LoginFlowMachineTest {
protected:
    static void installIntervals(int mfaMinutes, int passwordMinutes)
    {
        nlohmann::json document = qvtest::loginflow::baseDocument();
        document["mfa_bypass_interval"] = mfaMinutes;
        document["password_bypass_interval"] = passwordMinutes;
        install(document);
    }
    static void uptime(std::int64_t seconds)
    {
        qvsim::setUptime(static_cast<std::uint64_t>(seconds) * kMillisecondsPerSecond);
    }
    static std::optional<long long> stamp(const char* key, const std::string& owner = "alice")
    {
        nc::Preferences preferences(owner);
        if (!preferences.exists(key)) return std::nullopt;
        return preferences.get<long long>(key);
    }
    static void setStamp(const char* key, long long value, const std::string& owner = "alice")
    {
        nc::Preferences(owner).set<long long>(key, value);
    }

    // Runs the interval test of `key` at each uptime of the table on a stamp written at uptime
    // 1000 s with a 10-minute interval.
    void expectTheTenMinuteWindow(const std::function<bool(const std::string&)>& within,
                                  const std::function<void(const std::string&)>& update,
                                  const char* key)
    {
        uptime(1000);
        const auto written = qvtest::logged([&] { update("alice"); });
        EXPECT_TRUE(hasLine(written, LogLine{"DEBUG", "save current_timestamp=1000"}));
        EXPECT_EQ(stamp(key), 1000);

        const struct {
            std::int64_t now;
            bool within;
            const char* line;
        } cases[] = {
            {1000, true, "User 'alice' is within interval (10m 0s remaining)"},
            {1599, true, "User 'alice' is within interval (0m 1s remaining)"},
            {1600, false, "User 'alice' interval expired (0m 0s ago)"},
            {1725, false, "User 'alice' interval expired (2m 5s ago)"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.now);
            uptime(c.now);
            bool answer = !c.within;
            const auto lines = qvtest::logged([&] { answer = within("alice"); });
            EXPECT_EQ(answer, c.within);
            EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", c.line}));
            EXPECT_TRUE(hasLine(lines, LogLine{"TRACE", "last_uptime=1000 current_uptime=" +
                                                            std::to_string(c.now) + " difference=" +
                                                            std::to_string(c.now - 1000) +
                                                            " interval=600 seconds"}));
            const std::string traced = key == kMfaStamp ? "IsWithinValidMFABypassInterval"
                                                         : "IsWithinPasswordBypassInterval";
            EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", "> nc::Interval::" + traced +
                                                            "(username=alice)"}));
            EXPECT_EQ(stamp(key), 1000) << "an expired stamp stays";
        }

        // The uptime fell below the stamp: the machine restarted since.
        uptime(900);
        bool answer = true;
        const auto lines = qvtest::logged([&] { answer = within("alice"); });
        EXPECT_FALSE(answer);
        EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", "System reboot detected, interval reset for user 'alice'"}));
        EXPECT_EQ(stamp(key), std::nullopt);

        // No stamp: no previous login, and nothing is written.
        const auto none = qvtest::logged([&] { answer = within("alice"); });
        EXPECT_FALSE(answer);
        EXPECT_TRUE(hasLine(none, LogLine{"DEBUG", "No previous login recorded for user 'alice'"}));
        EXPECT_EQ(stamp(key), std::nullopt);
    }
};

TEST_F(BypassIntervalsTest, TheMfaIntervalRunsFromItsStampOnTheUptime)
{
    installIntervals(10, 0);
    setStamp(kPasswordStamp, 1000);
    expectTheTenMinuteWindow(iv::IsWithinValidMFABypassInterval, iv::UpdateMFABypassInterval,
                             kMfaStamp);
    EXPECT_EQ(stamp(kPasswordStamp), 1000) << "the other interval's stamp is not touched";

    // The password interval is off: its stamp (older than the uptime: a restart) is not even read.
    bool answer = true;
    const auto lines = qvtest::logged([&] { answer = iv::IsWithinPasswordBypassInterval("alice"); });
    EXPECT_FALSE(answer);
    EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG",
                                       "Password bypass interval validation is disabled by configuration"}));
    EXPECT_EQ(stamp(kPasswordStamp), 1000);
}

TEST_F(BypassIntervalsTest, ThePasswordIntervalRunsTheSameWayOnItsOwnStamp)
{
    installIntervals(0, 10);
    setStamp(kMfaStamp, 1000);
    expectTheTenMinuteWindow(iv::IsWithinPasswordBypassInterval, iv::UpdatePasswordLoginInterval,
                             kPasswordStamp);
    EXPECT_EQ(stamp(kMfaStamp), 1000);

    uptime(900);  // a stamp that, were it read, would be erased as written before a restart
    bool answer = true;
    const auto lines = qvtest::logged([&] { answer = iv::IsWithinValidMFABypassInterval("alice"); });
    EXPECT_FALSE(answer);
    EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", "Bypass interval validation is disabled by "
                                                "configuration (bypass_interval = 0)"}));
    EXPECT_EQ(stamp(kMfaStamp), 1000);
}

TEST_F(BypassIntervalsTest, StampsArePerUserAndUpdatesReplaceThem)
{
    installIntervals(10, 0);
    uptime(1000);
    iv::UpdateMFABypassInterval("alice");
    uptime(5000);
    iv::UpdateMFABypassInterval("alice");
    iv::UpdatePasswordLoginInterval("bob");
    EXPECT_EQ(stamp(kMfaStamp), 5000);
    EXPECT_EQ(stamp(kPasswordStamp), std::nullopt);
    EXPECT_EQ(stamp(kPasswordStamp, "bob"), 5000);
    EXPECT_EQ(stamp(kMfaStamp, "bob"), std::nullopt);
    EXPECT_FALSE(iv::IsWithinValidMFABypassInterval("bob"));

    iv::DeleteMFABypassInterval("alice");
    EXPECT_EQ(stamp(kMfaStamp), std::nullopt);
    EXPECT_NO_THROW(iv::DeleteMFABypassInterval("alice"));  // a missing stamp is no error
    EXPECT_NO_THROW(iv::DeletePasswordLoginInterval("alice"));
    EXPECT_EQ(stamp(kPasswordStamp, "bob"), 5000);
    iv::DeletePasswordLoginInterval("bob");
    EXPECT_EQ(stamp(kPasswordStamp, "bob"), std::nullopt);
}

TEST_F(BypassIntervalsTest, AStampFromFarBackHasExpired)
{
    installIntervals(10, 0);
    uptime(1000);
    setStamp(kMfaStamp, std::numeric_limits<long long>::min());
    EXPECT_FALSE(iv::IsWithinValidMFABypassInterval("alice"));
    EXPECT_EQ(stamp(kMfaStamp), std::numeric_limits<long long>::min());
}

TEST_F(BypassIntervalsTest, AnEmptyUserNameIsRefusedBeforeThePreferencesAreOpened)
{
    installIntervals(10, 0);
    // Any open of the preferences now fails, so a call that reached them would raise another
    // error than the refusal of its argument.
    qvsim::deleteRegistryValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    const struct {
        const char* where;
        std::function<void()> call;
    } cases[] = {
        {"IsWithinValidInterval", [] { iv::IsWithinValidMFABypassInterval(""); }},
        {"UpdateTick", [] { iv::UpdateMFABypassInterval(""); }},
        {"UpdateTick", [] { iv::UpdatePasswordLoginInterval(""); }},
        {"DeleteTick", [] { iv::DeleteMFABypassInterval(""); }},
        {"DeleteTick", [] { iv::DeletePasswordLoginInterval(""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        qvtest::expectThrows<nc::InvalidArgument>(
            c.call, std::string(c.where) + ": Invalid or incorrect argument \"username\" used", 1024);
    }
    // Its interval off, the password test answers before it looks at the name.
    EXPECT_FALSE(iv::IsWithinPasswordBypassInterval(""));
    // A named user does reach the preferences.
    EXPECT_EQ(qvtest::caught<nc::Exception>([] { iv::IsWithinValidMFABypassInterval("alice"); })
                  .message,
              "Original error code: 4098: Unable to calculate or get the master key");
}

}  // namespace
