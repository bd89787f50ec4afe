// The password expiry of a domain user against a real directory server (slapd) and the real
// preferences file, on the simulated machine QV-WKS01 joined to CORP (corp.example.com), with the
// system clock held still. The process environment is built once per process, so every test runs
// in a process of its own (CTest), each with the configuration its fixture installs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "identity/password_expiry/password_expiry.h"
#include "identity/password_expiry/refresh_observer.h"
#include "platform/sim/calls.h"
#include "platform/sim/directory.h"
#include "platform/sim/domain.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "runtime/exceptions.h"
#include "runtime/module_thread.h"
#include "storage/preferences.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/support/corp_machine.h"
#include "tests/support/raised.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/test_directory.h"
#include "tools/qvconf/qvconf.h"

namespace {

namespace pe = nc::password_expired;
using json = nlohmann::json;

constexpr const char* kUpn = "jdoe@corp.example.com";
constexpr const char* kDns = "corp.example.com";
constexpr const char* kOwner = "jdoe";
constexpr const char* kKept = "user_password_expiry_time_computed";
constexpr const char* kSearch = "ldap_search_stW";

constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kEpochDifference = 116444736000000000LL;  // 1601 -> 1970 in 100-ns units
constexpr std::int64_t kDay = 86400;
// 2025-12-06 05:46:40 UTC, and a fraction of a second that "now" drops.
constexpr std::int64_t kNow = 1765000000;
constexpr std::int64_t kFraction = 9999999;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The directory's FILETIME for a time in seconds since 1970.
std::int64_t fileTime(std::int64_t seconds) { return seconds * kTicksPerSecond + kEpochDifference; }

std::string connectError()
{
    return "Exception caught: (81) LDAP AD: Error connecting with ldap, error returned: 81";
}

// The clock alone: no environment, no directory.
class TimeLeftTest : public qvtest::SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        qvsim::setSystemTime(kNow * kTicksPerSecond + kFraction);
    }
};

TEST_F(TimeLeftTest, TimeLeftCountsWholeDaysHoursAndMinutes)
{
    struct Case {
        std::int64_t expiry;
        pe::TimeLeft left;
    };
    const std::vector<Case> cases = {
        {kNow + 90061, {1, 1, 1}},           // 1 day, 1 hour, 1 minute and 1 second
        {kNow + 59, {0, 0, 0}},              // less than a minute
        {kNow + 60, {0, 0, 1}},
        {kNow + 23 * 3600 + 59 * 60 + 59, {0, 23, 59}},
        {kNow + 24 * 3600, {1, 0, 0}},
        {kNow + 400 * kDay + 7200, {400, 2, 0}},
        {kNow, {0, 0, 0}},
        {kNow - 1, {0, 0, 0}},               // passed
        {0, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        const pe::TimeLeft left = pe::get_time_left(c.expiry);
        EXPECT_EQ(left, c.left) << "now + " << c.expiry - kNow << ": " << left.days << "d "
                                << left.hours << "h " << left.minutes << "m";
    }
}

TEST_F(TimeLeftTest, NowIsTheSystemTimeInWholeSeconds)
{
    EXPECT_FALSE(pe::is_in_future(kNow));
    EXPECT_TRUE(pe::is_in_future(kNow + 1));
    EXPECT_FALSE(pe::is_in_future(kNow - 1));
    EXPECT_EQ(nc::secondsUntil(kNow - 5), -5);
    EXPECT_EQ(nc::secondsUntil(kNow + 90061), 90061);
    EXPECT_EQ(nc::secondsUntil(kNow), 0);

    // Before 1970 the fraction is still dropped toward zero.
    qvsim::setSystemTime(-kTicksPerSecond - kFraction);  // -1.9999999 s
    EXPECT_EQ(nc::secondsUntil(0), 1);
}

TEST_F(TimeLeftTest, TimesFarInThePastNeitherOverflowNorCountAsFuture)
{
    EXPECT_EQ(nc::secondsUntil(kMin), kMin);
    EXPECT_FALSE(pe::is_in_future(kMin));
    EXPECT_EQ(pe::get_time_left(kMin), pe::TimeLeft{});
    EXPECT_EQ(nc::secondsUntil(kMax), kMax - kNow);
}

// The machine of the issue with a configuration installed and a directory of its own, started
// for the test so that a test may stop it. After every test no LDAP handle, result or value list
// is left and every refresh thread has ended.
class PasswordExpiryTest : public qvtest::SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        qvtest::corp::setUp();
        qvsim::setSystemTime(kNow * kTicksPerSecond + kFraction);
        directory_.emplace();
        directory_->serve();
        json document = qvtest::minimalDocument();
        document["apis"][0]["host"] = "https://127.0.0.1:1/r";
        document["password_expiration_alert"] = alertDays();
        document["ldap_timeout"] = ldapTimeout();
        qvconf::writeConfiguration(document.dump(), std::nullopt);
        {
            qvtest::StderrCapture quiet;
            nc::getEnvironment();
        }
        pe::detail::setRefreshEndedObserver([this] { refreshEnded(); });
    }
    void TearDown() override
    {
        qvsim::releaseCalls(kSearch);
        EXPECT_TRUE(qvtest::eventually([] { return nc::moduleReferenceCounter().load() == 0; }))
            << "a refresh thread is still running";
        pe::detail::setRefreshEndedObserver({});
        EXPECT_EQ(qvsim::liveLdapConnections(), 0u) << "an ldap_unbind is missing";
        EXPECT_EQ(qvsim::liveLdapMessages(), 0u) << "an ldap_msgfree is missing";
        EXPECT_EQ(qvsim::liveLdapValueLists(), 0u) << "an ldap_value_freeW is missing";
        directory_.reset();
        SimulatedMachineTest::TearDown();
    }

    virtual int alertDays() const { return 14; }
    virtual int ldapTimeout() const { return 30; }

    // Puts jdoe's expiry values into the directory (none: the attribute removed).
    void directoryHolds(const std::vector<std::string>& values)
    {
        std::string ldif = std::string("dn: ") + qvtest::TestDirectory::kUserDn +
                           "\nchangetype: modify\nreplace: msDS-UserPasswordExpiryTimeComputed\n";
        for (const std::string& value : values)
            ldif += "msDS-UserPasswordExpiryTimeComputed: " + value + "\n";
        directory_->add(ldif + "\n");
    }
    void directoryExpires(std::int64_t seconds) { directoryHolds({std::to_string(fileTime(seconds))}); }

    static void keep(std::int64_t value) { nc::Preferences(kOwner).set<long long>(kKept, value); }
    static std::optional<std::int64_t> kept()
    {
        nc::Preferences preferences(kOwner);
        if (!preferences.exists(kKept)) return std::nullopt;
        return preferences.get<long long>(kKept);
    }

    // Waits for the end of the next background refresh; bounded, and never by guessing its
    // duration.
    bool refreshHasEnded()
    {
        return refreshed_.get_future().wait_for(qvtest::MUST_HAPPEN_WITHIN) ==
               std::future_status::ready;
    }

    // Runs the call while the directory's search is held: the call is still waiting for it on the
    // caller's own thread (no refresh thread runs) until the search is released.
    static std::int64_t answerAfterTheHeldSearch()
    {
        qvsim::holdCalls(kSearch);
        auto answer = std::async(std::launch::async, expiryDate);
        EXPECT_TRUE(qvsim::waitUntilHeld(kSearch, 1, qvtest::MUST_HAPPEN_WITHIN));
        EXPECT_FALSE(qvtest::isReady(answer));
        EXPECT_EQ(nc::moduleReferenceCounter().load(), 0);
        qvsim::releaseCalls(kSearch);
        return answer.get();
    }

    // Runs the call while the directory's search is held and returns its answer when it came
    // without waiting for the search; nothing (and a failure) when it waited.
    static std::optional<std::int64_t> answerWhileTheSearchIsHeld()
    {
        qvsim::holdCalls(kSearch);
        auto answer = std::async(std::launch::async, expiryDate);
        const bool atOnce =
            answer.wait_for(qvtest::MUST_HAPPEN_WITHIN) == std::future_status::ready;
        EXPECT_TRUE(atOnce) << "the call waited for the held search";
        if (!atOnce) qvsim::releaseCalls(kSearch);
        const std::int64_t value = answer.get();
        if (!atOnce) return std::nullopt;
        return value;
    }

    static std::int64_t expiryDate() { return pe::get_user_password_expiry_date(kUpn, kDns, kOwner); }

    // The level of the log line `text`, whatever traced scope wrote it ("" when none did).
    static std::string levelOf(const std::string& log, const std::string& text)
    {
        for (const qvtest::LogLine& line : qvtest::unindented(qvtest::logLines(log)))
            if (line.text == text) return line.level;
        return "";
    }

    std::optional<qvtest::TestDirectory> directory_;

private:
    void refreshEnded() { refreshed_.set_value(); }
    std::promise<void> refreshed_;
};

TEST_F(PasswordExpiryTest, WithoutAKeptDateTheCallerWaitsForTheDirectoryAndKeepsItsDate)
{
    directoryExpires(kNow + 7 * kDay);
    qvtest::StderrCapture log;
    EXPECT_EQ(answerAfterTheHeldSearch(), kNow + 7 * kDay);
    EXPECT_EQ(kept(), kNow + 7 * kDay);
    EXPECT_EQ(levelOf(log.text(), "Search expiry date from AD"), "WARN");
    EXPECT_EQ(levelOf(log.text(), "Launching background task: get_password_expiry_from_ad_and_store_db"), "");
    EXPECT_EQ(qvsim::ldapConnections().size(), 1u);
}

TEST_F(PasswordExpiryTest, AKeptDateAheadIsAnsweredAtOnceAndRefreshedInTheBackground)
{
    keep(kNow + 7 * kDay);
    directoryExpires(kNow + 14 * kDay);
    qvtest::StderrCapture log;

    EXPECT_EQ(answerWhileTheSearchIsHeld(), kNow + 7 * kDay);
    // The refresh runs on a module thread, which holds the module while it searches.
    ASSERT_TRUE(qvsim::waitUntilHeld(kSearch, 1, qvtest::MUST_HAPPEN_WITHIN));
    EXPECT_EQ(nc::moduleReferenceCounter().load(), 1);
    EXPECT_EQ(kept(), kNow + 7 * kDay);
    EXPECT_EQ(levelOf(log.text(), "Launching background task: get_password_expiry_from_ad_and_store_db"),
              "DEBUG");
    EXPECT_EQ(levelOf(log.text(), "Search expiry date from AD"), "");

    qvsim::releaseCalls(kSearch);
    ASSERT_TRUE(refreshHasEnded());
    EXPECT_EQ(kept(), kNow + 14 * kDay);
}

TEST_F(PasswordExpiryTest, APastKeptDateIsReplacedWhileTheCallerWaits)
{
    keep(kNow - kDay);
    directoryExpires(kNow + 7 * kDay);
    qvtest::StderrCapture log;
    EXPECT_EQ(answerAfterTheHeldSearch(), kNow + 7 * kDay);
    EXPECT_EQ(kept(), kNow + 7 * kDay);
    EXPECT_EQ(levelOf(log.text(), "Search expiry date from AD"), "WARN");
}

TEST_F(PasswordExpiryTest, AKeptZeroIsAnsweredAtOnceAndRefreshedInTheBackground)
{
    keep(0);
    directoryExpires(kNow + 7 * kDay);
    qvtest::StderrCapture log;

    EXPECT_EQ(answerWhileTheSearchIsHeld(), 0);
    ASSERT_TRUE(qvsim::waitUntilHeld(kSearch, 1, qvtest::MUST_HAPPEN_WITHIN));
    EXPECT_EQ(kept(), 0);
    EXPECT_EQ(levelOf(log.text(), "Launching background task: get_password_expiry_from_ad_and_store_db"),
              "DEBUG");

    qvsim::releaseCalls(kSearch);
    ASSERT_TRUE(refreshHasEnded());
    EXPECT_EQ(kept(), kNow + 7 * kDay);
}

TEST_F(PasswordExpiryTest, ADateEqualToNowIsNotAheadAndIsReadWhileTheCallerWaits)
{
    keep(kNow);
    directoryExpires(kNow + 7 * kDay);
    qvtest::StderrCapture log;
    EXPECT_EQ(expiryDate(), kNow + 7 * kDay);
    EXPECT_EQ(levelOf(log.text(), "Search expiry date from AD"), "WARN");
}

TEST_F(PasswordExpiryTest, NoDateFromTheDirectoryIsKeptAsZero)
{
    nc::logging::exchangeLevel(nc::logging::XTRCE);
    struct Case {
        const char* what;
        std::vector<std::string> values;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"never expires", {std::to_string(kMax)},
         "User jdoe@corp.example.com password never expires"},
        {"must change", {"0"}, "User jdoe@corp.example.com  must change password at next logon"},
        {"no attribute", {}, "User jdoe@corp.example.com  must change password at next logon"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nc::Preferences(kOwner).remove(kKept);
        directoryHolds(c.values);
        qvtest::StderrCapture log;
        EXPECT_EQ(expiryDate(), 0);
        EXPECT_EQ(kept(), 0);
        EXPECT_EQ(levelOf(log.text(), c.line), "XTRCE");
    }
}

TEST_F(PasswordExpiryTest, AnUnreachableDirectoryOnTheWaitingPathGivesZeroAndKeepsNothing)
{
    directory_->stop();
    {
        qvtest::StderrCapture log;
        EXPECT_EQ(expiryDate(), 0);
        EXPECT_EQ(levelOf(log.text(), connectError()), "ERROR");
    }
    EXPECT_EQ(kept(), std::nullopt);

    // Nothing was kept, so the next call asks the directory again.
    const std::size_t connections = qvsim::ldapConnections().size();
    qvtest::StderrCapture log;
    EXPECT_EQ(expiryDate(), 0);
    EXPECT_EQ(qvsim::ldapConnections().size(), connections + 1);
    EXPECT_EQ(levelOf(log.text(), "Search expiry date from AD"), "WARN");
}

TEST_F(PasswordExpiryTest, AnUnreachableDirectoryInTheBackgroundLeavesTheKeptDate)
{
    keep(kNow + 7 * kDay);
    directory_->stop();
    qvtest::StderrCapture log;
    EXPECT_EQ(expiryDate(), kNow + 7 * kDay);
    ASSERT_TRUE(refreshHasEnded());
    EXPECT_EQ(levelOf(log.text(), connectError()), "ERROR");
    EXPECT_EQ(kept(), kNow + 7 * kDay);
}

TEST_F(PasswordExpiryTest, APreferencesFileThatCannotBeOpenedReachesTheCaller)
{
    keep(kNow + 7 * kDay);
    // The file is keyed for the machine it was made on.
    qvsim::setRegistryString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                             "11111111-2222-3333-4444-555555555555");
    const auto e = qvtest::raised<nc::PreferencesException>([] { expiryDate(); });
    EXPECT_EQ(e.getCode(), 1250);
    EXPECT_TRUE(qvsim::ldapConnections().empty());
}

TEST_F(PasswordExpiryTest, DirectoryValuesConvertToSecondsSince1970TruncatingTowardZero)
{
    struct Case {
        std::int64_t directory;
        std::int64_t seconds;
    };
    const std::vector<Case> cases = {
        {133900000000000000LL, 1745526400},
        {kEpochDifference + 1, 0},                  // within the first second after 1970
        {kEpochDifference - 1, 0},                  // within the last second before: toward zero
        {kEpochDifference - kTicksPerSecond, -1},
        {kMin + kEpochDifference, kMin / kTicksPerSecond},  // the lowest value that converts
        {kMin + kEpochDifference - 1, 0},           // would overflow: no date
        {-9223372036854775807LL, 0},
        {kMax - 1, (kMax - 1 - kEpochDifference) / kTicksPerSecond},
    };
    for (const Case& c : cases) {
        directoryHolds({std::to_string(c.directory)});
        EXPECT_EQ(pe::get_user_password_expiry_date_from_ad(kUpn, kDns), c.seconds)
            << "directory value " << c.directory;
    }
}

TEST_F(PasswordExpiryTest, TheComputersOwnDomainIsAskedWithTheConfiguredTimeout)
{
    directoryExpires(kNow + kDay);
    qvtest::StderrCapture log;
    // The user's own DNS domain is not asked while the computer has a domain.
    EXPECT_EQ(pe::get_user_password_expiry_date_from_ad(kUpn, "users.example.org"), kNow + kDay);
    EXPECT_EQ(levelOf(log.text(), "Using user domain dns to be used to query AD groups"), "");

    const auto connections = qvsim::ldapConnections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].host, "corp.example.com");
    EXPECT_EQ(connections[0].port, 3268u);
    ASSERT_EQ(connections[0].searches.size(), 1u);
    EXPECT_EQ(connections[0].searches[0].attributes,
              std::vector<std::string>{"msDS-UserPasswordExpiryTimeComputed"});
    EXPECT_EQ(connections[0].searches[0].timeoutSeconds, 30);
}

TEST_F(PasswordExpiryTest, OnAWorkgroupComputerTheUsersDomainIsAsked)
{
    qvsim::setWorkgroup("WORKGROUP");
    directory_->serve("users.example.org", 3268);
    directoryExpires(kNow + kDay);
    qvtest::StderrCapture log;
    EXPECT_EQ(pe::get_user_password_expiry_date_from_ad(kUpn, "users.example.org"), kNow + kDay);
    EXPECT_EQ(levelOf(log.text(), "Using user domain dns to be used to query AD groups"), "DEBUG");
    const auto connections = qvsim::ldapConnections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].host, "users.example.org");
}

TEST_F(PasswordExpiryTest, TheDirectorysErrorsReachTheCallerOfTheDirectoryRead)
{
    directory_->stop();
    const auto e = qvtest::raised<nc::Exception>(
        [] { pe::get_user_password_expiry_date_from_ad(kUpn, kDns); });
    EXPECT_EQ(e.getCode(), 81);
    EXPECT_STREQ(e.what(), "LDAP AD: Error connecting with ldap, error returned: 81");
}

// A configuration with another directory time-out.
class PasswordExpiryTimeoutTest : public PasswordExpiryTest {
protected:
    int ldapTimeout() const override { return 45; }
};

TEST_F(PasswordExpiryTimeoutTest, TheTimeoutComesFromTheConfiguration)
{
    directoryExpires(kNow + kDay);
    EXPECT_EQ(pe::get_user_password_expiry_date_from_ad(kUpn, kDns), kNow + kDay);
    const auto connections = qvsim::ldapConnections();
    ASSERT_EQ(connections.size(), 1u);
    ASSERT_EQ(connections[0].searches.size(), 1u);
    EXPECT_EQ(connections[0].searches[0].timeoutSeconds, 45);
}

// The feature switch for several configured lead times, each in a process of its own.
class FeatureSwitchTest : public PasswordExpiryTest, public ::testing::WithParamInterface<int> {
protected:
    int alertDays() const override { return GetParam(); }
};

TEST_P(FeatureSwitchTest, OnlyAPositiveLeadTimeTurnsTheFeatureOn)
{
    qvtest::StderrCapture log;
    EXPECT_EQ(pe::is_feature_enabled(), GetParam() > 0);
    EXPECT_NE(log.text().find("is_feature_enabled"), std::string::npos) << log.text();
}

INSTANTIATE_TEST_SUITE_P(LeadTimes, FeatureSwitchTest, ::testing::Values(14, 1, 0, -1));

}  // namespace
