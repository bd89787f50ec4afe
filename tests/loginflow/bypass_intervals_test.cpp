// The bypass intervals on the machine's uptime, held and moved by the tests, with the stamps in the
// real preferences file: each account's under its SID, so that the domain account CORP\alice and
// the computer's own account alice, two people of one name, never share one.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loginflow/intervals/bypass_intervals.h"
#include "platform/sim/accounts.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "runtime/exceptions.h"
#include "storage/preferences.h"
#include "tests/loginflow/login_flow_machine.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"
#include "user_records/user/user.h"

namespace {

namespace iv = nc::Interval;
using qvtest::LogLine;
using qvtest::loginflow::hasLine;

constexpr const char* kMfaStamp = "last_tick_count";
constexpr const char* kPasswordStamp = "last_password_login_tick";
constexpr std::uint64_t kMillisecondsPerSecond = 1000;
using qvtest::loginflow::kAliceSid;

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
    // The stamp under the preferences owner `owner`: by default CORP\alice's SID.
    static std::optional<long long> stamp(const char* key, const std::string& owner = kAliceSid)
    {
        nc::Preferences preferences(owner);
        if (!preferences.exists(key)) return std::nullopt;
        return preferences.get<long long>(key);
    }
    static void setStamp(const char* key, long long value, const std::string& owner = kAliceSid)
    {
        nc::Preferences(owner).set<long long>(key, value);
    }
    // The computer's own account "alice", another person than CORP\alice.
    std::shared_ptr<nc::User> localAlice()
    {
        auto user = std::make_shared<nc::User>();
        user->name = "alice";
        user->sid = qvsim::addLocalAccount({"alice", "L0cal-Alice-Passw0rd"});
        user->domain = nc::domain::Domain(".", qvtest::loginflow::kComputer);
        return user;
    }
    // What another program reads of the preferences file: the value of `key` kept for `owner`
    // ("" when there is none).
    std::string storedStamp(const char* key, const std::string& owner) const
    {
        return rawFile(".qvpref")->text(std::string("SELECT val FROM KeyValueTable WHERE key='") +
                                        key + "' AND owner='" + owner + "';");
    }

    // Runs the interval test of `key` at each uptime of the table on a stamp written at uptime
    // 1000 s with a 10-minute interval.
    void expectTheTenMinuteWindow(const std::function<bool(const nc::User&)>& within,
                                  const std::function<void(const nc::User&)>& update,
                                  const char* key)
    {
        const std::shared_ptr<nc::User> alice = this->alice();
        uptime(1000);
        const auto written = qvtest::logged([&] { update(*alice); });
        EXPECT_TRUE(hasLine(written, LogLine{"DEBUG", "save current_timestamp=1000"}));
        EXPECT_EQ(stamp(key), 1000);

        const struct {
            std::int64_t now;
            bool within;
            const char* line;
        } cases[] = {
            {1000, true, "User 'CORP\\alice' is within interval (10m 0s remaining)"},
            {1599, true, "User 'CORP\\alice' is within interval (0m 1s remaining)"},
            {1600, false, "User 'CORP\\alice' interval expired (0m 0s ago)"},
            {1725, false, "User 'CORP\\alice' interval expired (2m 5s ago)"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.now);
            uptime(c.now);
            bool answer = !c.within;
            const auto lines = qvtest::logged([&] { answer = within(*alice); });
            EXPECT_EQ(answer, c.within);
            EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", c.line}));
            EXPECT_TRUE(hasLine(lines, LogLine{"TRACE", "last_uptime=1000 current_uptime=" +
                                                            std::to_string(c.now) + " difference=" +
                                                            std::to_string(c.now - 1000) +
                                                            " interval=600 seconds"}));
            const std::string traced = key == kMfaStamp ? "IsWithinValidMFABypassInterval"
                                                         : "IsWithinPasswordBypassInterval";
            EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", "> nc::Interval::" + traced +
                                                            "(username=CORP\\alice)"}));
            EXPECT_EQ(stamp(key), 1000) << "an expired stamp stays";
        }

        // The uptime fell below the stamp: the machine restarted since.
        uptime(900);
        bool answer = true;
        const auto lines = qvtest::logged([&] { answer = within(*alice); });
        EXPECT_FALSE(answer);
        EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", "System reboot detected, interval reset for user 'CORP\\alice'"}));
        EXPECT_EQ(stamp(key), std::nullopt);

        // No stamp: no previous login, and nothing is written.
        const auto none = qvtest::logged([&] { answer = within(*alice); });
        EXPECT_FALSE(answer);
        EXPECT_TRUE(hasLine(none, LogLine{"DEBUG", "No previous login recorded for user 'CORP\\alice'"}));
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
    const auto lines = qvtest::logged([&] { answer = iv::IsWithinPasswordBypassInterval(*alice()); });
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
    const auto lines = qvtest::logged([&] { answer = iv::IsWithinValidMFABypassInterval(*alice()); });
    EXPECT_FALSE(answer);
    EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", "Bypass interval validation is disabled by "
                                                "configuration (bypass_interval = 0)"}));
    EXPECT_EQ(stamp(kMfaStamp), 1000);
}

TEST_F(BypassIntervalsTest, StampsArePerUserAndUpdatesReplaceThem)
{
    installIntervals(10, 0);
    const std::shared_ptr<nc::User> alice = this->alice();
    const std::shared_ptr<nc::User> admin = this->admin();
    uptime(1000);
    iv::UpdateMFABypassInterval(*alice);
    uptime(5000);
    iv::UpdateMFABypassInterval(*alice);
    iv::UpdatePasswordLoginInterval(*admin);
    EXPECT_EQ(stamp(kMfaStamp), 5000);
    EXPECT_EQ(stamp(kPasswordStamp), std::nullopt);
    EXPECT_EQ(stamp(kPasswordStamp, adminSid_), 5000);
    EXPECT_EQ(stamp(kMfaStamp, adminSid_), std::nullopt);
    EXPECT_FALSE(iv::IsWithinValidMFABypassInterval(*admin));

    iv::DeleteMFABypassInterval(*alice);
    EXPECT_EQ(stamp(kMfaStamp), std::nullopt);
    EXPECT_NO_THROW(iv::DeleteMFABypassInterval(*alice));  // a missing stamp is no error
    EXPECT_NO_THROW(iv::DeletePasswordLoginInterval(*alice));
    EXPECT_EQ(stamp(kPasswordStamp, adminSid_), 5000);
    iv::DeletePasswordLoginInterval(*admin);
    EXPECT_EQ(stamp(kPasswordStamp, adminSid_), std::nullopt);
}

// CORP\alice and the computer's own alice are two people of one name: a logon of one starts no
// interval of the other, in either order and for either stamp, and each one's own still runs. The
// stamps are rows of the real encrypted file under each account's SID, which another program reads
// back, and which the next reads find again.
TEST_F(BypassIntervalsTest, TwoAccountsOfOneNameKeepTheirStampsApart)
{
    installIntervals(10, 0);
    const std::shared_ptr<nc::User> domainAlice = alice();
    const std::shared_ptr<nc::User> local = localAlice();
    ASSERT_FALSE(local->sid.empty());
    ASSERT_NE(local->sid, domainAlice->sid);

    const struct {
        const char* key;
        std::function<void(const nc::User&)> update;
    } stamps[] = {
        {kMfaStamp, iv::UpdateMFABypassInterval},
        {kPasswordStamp, iv::UpdatePasswordLoginInterval},
    };
    for (const auto& s : stamps) {
        SCOPED_TRACE(s.key);
        uptime(1000);
        s.update(*domainAlice);
        EXPECT_EQ(storedStamp(s.key, kAliceSid), "1000");
        EXPECT_EQ(storedStamp(s.key, local->sid), "");
        EXPECT_EQ(storedStamp(s.key, "alice"), "") << "nothing is kept under the bare name";
    }

    uptime(1100);
    EXPECT_TRUE(iv::IsWithinValidMFABypassInterval(*domainAlice));
    EXPECT_FALSE(iv::IsWithinValidMFABypassInterval(*local)) << "CORP\\alice's stamp";

    // The local alice's own logon starts her own interval, and leaves CORP\alice's as it was.
    iv::UpdateMFABypassInterval(*local);
    EXPECT_EQ(storedStamp(kMfaStamp, local->sid), "1100");
    EXPECT_EQ(storedStamp(kMfaStamp, kAliceSid), "1000");
    uptime(1650);
    EXPECT_FALSE(iv::IsWithinValidMFABypassInterval(*domainAlice)) << "hers ran out at 1600";
    EXPECT_TRUE(iv::IsWithinValidMFABypassInterval(*local));

    // Erasing one account's stamp leaves the other's.
    iv::DeleteMFABypassInterval(*local);
    EXPECT_EQ(storedStamp(kMfaStamp, local->sid), "");
    EXPECT_EQ(storedStamp(kMfaStamp, kAliceSid), "1000");

}

// A stamp an earlier version kept under the bare logon name grants nothing to any account of that
// name; the user is asked as if there were none.
TEST_F(BypassIntervalsTest, AStampKeptUnderTheBareNameGrantsNothing)
{
    installIntervals(10, 0);
    uptime(1000);
    setStamp(kMfaStamp, 1000, "alice");
    setStamp(kPasswordStamp, 1000, "alice");
    uptime(1100);
    const std::shared_ptr<nc::User> domainAlice = alice();
    const std::shared_ptr<nc::User> local = localAlice();
    for (const auto& user : {domainAlice, local}) {
        SCOPED_TRACE(user->GetQualifiedName());
        bool answer = true;
        const auto lines =
            qvtest::logged([&] { answer = iv::IsWithinValidMFABypassInterval(*user); });
        EXPECT_FALSE(answer);
        EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", "No previous login recorded for user '" +
                                                        user->GetQualifiedName() + "'"}));
    }
}

TEST_F(BypassIntervalsTest, AStampFromFarBackHasExpired)
{
    installIntervals(10, 0);
    uptime(1000);
    setStamp(kMfaStamp, std::numeric_limits<long long>::min());
    EXPECT_FALSE(iv::IsWithinValidMFABypassInterval(*alice()));
    EXPECT_EQ(stamp(kMfaStamp), std::numeric_limits<long long>::min());
}

// An account whose SID nobody knows has no stamp: its tests answer false and its updates and
// erasures write nothing, without opening the preferences.
TEST_F(BypassIntervalsTest, AnAccountWithoutSidHasNoStampAndThePreferencesAreNotOpened)
{
    installIntervals(10, 0);
    const std::shared_ptr<nc::User> unknown = alice();
    unknown->sid.clear();
    // Any open of the preferences now fails, so a call that reached them would raise.
    qvsim::deleteRegistryValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    const struct {
        const char* what;
        std::function<void()> call;
        LogLine line;
    } cases[] = {
        {"MFA test", [&] { EXPECT_FALSE(iv::IsWithinValidMFABypassInterval(*unknown)); },
         {"DEBUG", "No SID known for user 'CORP\\alice': no interval applies"}},
        {"MFA update", [&] { iv::UpdateMFABypassInterval(*unknown); },
         {"WARN", "No SID known for user 'CORP\\alice': the login time stamp is not stored"}},
        {"password update", [&] { iv::UpdatePasswordLoginInterval(*unknown); },
         {"WARN", "No SID known for user 'CORP\\alice': the login time stamp is not stored"}},
        {"MFA erasure", [&] { iv::DeleteMFABypassInterval(*unknown); },
         {"DEBUG", "> nc::Interval::DeleteMFABypassInterval(username=CORP\\alice)"}},
        {"password erasure", [&] { iv::DeletePasswordLoginInterval(*unknown); },
         {"DEBUG", "> nc::Interval::DeletePasswordLoginInterval(username=CORP\\alice)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<LogLine> lines;
        EXPECT_NO_THROW(lines = qvtest::logged(c.call));
        EXPECT_TRUE(hasLine(lines, c.line));
    }
    // Its interval off, the password test answers before it looks at the account.
    EXPECT_FALSE(iv::IsWithinPasswordBypassInterval(*unknown));
    // An account with a SID does reach the preferences.
    EXPECT_EQ(qvtest::caught<nc::Exception>([&] { iv::IsWithinValidMFABypassInterval(*alice()); })
                  .message,
              "Original error code: 4098: Unable to calculate or get the master key");
}

}  // namespace
