// The checks of a login-flow resolution, each run on the test's thread against the process
// environment: the access level and the bypass list, the fast checks, the adaptive verdict of the
// test identity server, the second-factor list and the MFA policies. Every check must push
// exactly one answer, also when its work throws.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "loginflow/flow/access_checks.h"
#include "loginflow/flow/checks.h"
#include "loginflow/intervals/bypass_intervals.h"
#include "platform/sim/accounts.h"
#include "platform/sim/machine.h"
#include "runtime/sysinfo.h"
#include "storage/preferences.h"
#include "tests/loginflow/flow_fixture.h"
#include "tools/testidp/identity_service.h"

namespace {

using json = nlohmann::json;
using namespace nc::LoginFlow;
using qvtest::LogLine;
using qvtest::flow::contains;
using qvtest::flow::LoginFlowTest;
using qvtestidp::Endpoint;

// Ticks of 100 nanoseconds: 60 seconds times 10,000,000.
constexpr std::int64_t kTicksPerMinute = 600'000'000;
// Counted in the same ticks from 1970: 1,736,060,589 seconds times 10,000,000.
constexpr std::int64_t kBuilt = 17360605890000000;  // 2025-01-05 07:03:09 UTC

class ChecksTest : public LoginFlowTest {
protected:
    void SetUp() override
    {
        LoginFlowTest::SetUp();
        // Many expectations look for DEBUG and TRACE lines, which a higher threshold would keep
        // out of the captured log.
        nc::logging::exchangeLevel(nc::logging::TRACE);
    }

    // Runs one check with a queue of its own; the check must have pushed exactly one answer.
    static ThreadResponse answerOf(const std::function<void(AnswerQueuePtr)>& check,
                                   std::vector<LogLine>* lines = nullptr)
    {
        // A new queue for each call, so an answer left over from one check cannot be taken for
        // that of the next.
        const auto queue = std::make_shared<AnswerQueue>();
        // The check runs to its end inside the capture, on this thread, so when logged returns,
        // both the lines and the answer are complete.
        std::vector<LogLine> written = qvtest::unindented(qvtest::logged([&] { check(queue); }));
        // Replaces what the caller's vector held; a test that passes the same vector twice sees
        // only the lines of the latest check.
        if (lines != nullptr) *lines = std::move(written);
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot stand
        // in a function that returns an answer.
        EXPECT_FALSE(queue->empty()) << "the check pushed no answer";
        ThreadResponse answer = queue->pop(0);
        // One answer has just been taken, so anything still queued is a second one.
        EXPECT_TRUE(queue->empty()) << "the check pushed more than one answer";
        return answer;
    }
};

void expectAction(const ThreadResponse& answer, LoginFlowAction action, LoginFlowReason type,
                  std::optional<ThreadStatus> status)
{
    // Guards the std::get below, which would throw on an answer holding a list or an exception. A
    // failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(std::holds_alternative<LoginFlowAction>(answer.result));
    EXPECT_EQ(std::get<LoginFlowAction>(answer.result), action);
    EXPECT_EQ(answer.type, type);
    EXPECT_EQ(answer.status, status);
}

// ---- Access level ---------------------------------------------------------------------------

struct AccessCase {
    const char* name;
    int level;
    bool remote;
    bool enabled;
    // Here nullptr is itself an expectation: the test then requires that no INFO line was written
    // at all.
    const char* info;  // the INFO line, or nullptr for none
};

void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

// ChecksTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class AccessLevelTest : public ChecksTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessLevelTest, AsksForASecondFactorOnTheLogonsOfItsReach)
{
    const AccessCase& c = GetParam();
    json keys = {{"access_level", c.level}};
    if (c.level == 4) keys["idm_sspr_url"] = "https://sspr.corp.example.com/";
    install(keys);
    // Starts as the opposite of the expected value, so the comparison fails unless MFAEnabled has
    // really supplied the result.
    bool enabled = !c.enabled;
    const auto lines = qvtest::logged([&] { enabled = MFAEnabled(c.remote); });
    EXPECT_EQ(enabled, c.enabled);
    // The INFO texts are compared as a whole list: the expected line must be there once, and no
    // other INFO line beside it. Lines of other levels do not matter.
    const auto infos = qvtest::flow::textsAt(lines, "INFO");
    if (c.info == nullptr)
        EXPECT_TRUE(infos.empty());
    else
        EXPECT_EQ(infos, std::vector<std::string>{c.info});
}

// Level 0 asks on both kinds of logon, 1 only on local ones, 2 only on remote ones, 3 and 4 not at
// all in the rows tried. For example level 2 with remote false gives false and names the local
// login as the reason. Level 4 gives false too, but without an INFO line.
INSTANTIATE_TEST_SUITE_P(
    Levels, AccessLevelTest,
    ::testing::Values(
        AccessCase{"GlobalOnLocal", 0, false, true, nullptr},
        AccessCase{"GlobalOnRemote", 0, true, true, nullptr},
        AccessCase{"LocalOnlyRemote", 1, true, false,
                   "access_level is 1 (kLocalOnly) but current login is remote."},
        AccessCase{"LocalOnlyLocal", 1, false, true, nullptr},
        AccessCase{"RemoteOnlyLocal", 2, false, false,
                   "access_level is 2 (kRemoteOnly) but current login is local."},
        AccessCase{"RemoteOnlyRemote", 2, true, true, nullptr},
        AccessCase{"GlobalOff", 3, false, false, "access_level is 3 (kGlobalOff)."},
        AccessCase{"PasswordResetOnly", 4, true, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Bypass list ----------------------------------------------------------------------------

struct BypassCase {
    const char* name;
    std::vector<std::string> entries;
    bool workgroup;  // PC1 in a workgroup and the local user Admin instead of CORP\alice
    bool match;
    // Unlike the INFO field of AccessCase, nullptr here only skips the log check; it does not
    // demand that no comparison was logged.
    const char* trace;  // the comparison line, or nullptr
};

void PrintTo(const BypassCase& c, std::ostream* os) { *os << c.name; }

class BypassListTest : public ChecksTest, public ::testing::WithParamInterface<BypassCase> {
protected:
    void SetUp() override
    {
        // The parameter is already available in SetUp, so the row can choose its machine before
        // anything is built.
        if (!GetParam().workgroup) {
            ChecksTest::SetUp();
            return;
        }
        // Calls the machine's SetUp directly and passes over ChecksTest and LoginFlowTest, whose
        // set-up serves the CORP\alice rows. The TRACE level therefore has to be set again here,
        // or the comparison lines would be lost.
        qvtest::SimulatedMachineTest::SetUp();
        nc::logging::exchangeLevel(nc::logging::TRACE);
        qvsim::setComputerName("PC1");
        qvsim::setWorkgroup("WORKGROUP");
        qvsim::addLocalAccount({"Admin", "Adm1n-Passw0rd"});
    }
};

// The entries are installed as configuration first and the user is built afterwards, to fit the
// machine that SetUp chose.
TEST_P(BypassListTest, TheFirstMatchingEntryWins)
{
    const BypassCase& c = GetParam();
    install({{"user_bypass", c.entries}});
    std::shared_ptr<nc::User> user = makeAlice();
    if (c.workgroup) {
        user = std::make_shared<nc::User>();
        user->name = "Admin";
        // The flat name "." marks an account of the computer itself; the BothLocal row depends on
        // it to reach the comparison of two local names.
        user->domain = nc::domain::Domain(nc::domain::kFlat, ".");
    }
    // The opposite of the expected result, so a value that was never assigned cannot pass.
    bool match = !c.match;
    const auto lines =
        qvtest::unindented(qvtest::logged([&] { match = IsUserInBypassList(*user); }));
    EXPECT_EQ(match, c.match);
    if (c.trace != nullptr) {
        EXPECT_TRUE(contains(lines, {"TRACE", c.trace})) << c.trace;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, BypassListTest,
    ::testing::Values(
        BypassCase{"Upn", {"alice@corp.example.com"}, false, true,
                   "Provided username is in UPN format, comparing alice@corp.example.com with "
                   "alice@corp.example.com"},
        BypassCase{"UpnCaseCounts", {"Alice@corp.example.com"}, false, false, nullptr},
        BypassCase{"FlatDomainAndName", {"CORP\\Alice"}, false, true,
                   "Comparing CORP\\Alice with CORP\\alice"},
        BypassCase{"NameAlone", {"alice"}, false, true, "Comparing corp\\alice with CORP\\alice"},
        BypassCase{"OtherDomain", {"OTHER\\alice"}, false, false, nullptr},
        BypassCase{"EmptyList", {}, false, false, nullptr},
        BypassCase{"LaterEntryMatches", {"bob", "OTHER\\alice", "CORP\\alice"}, false, true,
                   "Comparing CORP\\alice with CORP\\alice"},
        BypassCase{"BothLocal", {"admin"}, true, true,
                   "Provided user and current user are both local, comparing admin with Admin"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Fast checks ----------------------------------------------------------------------------

struct FastCase {
    const char* name;
    json keys;
    // Run after the environment is built, before the check.
    void (*prepare)(nc::Environment&);
    // Whether the logon is an unlock; the interval rows need true, since a stamp counts for
    // nothing on another kind of logon.
    bool unlock;
    LoginFlowAction action;
    LoginFlowReason type;
    // One line that must be among those logged; others may stand around it.
    LogLine line;
};

void PrintTo(const FastCase& c, std::ostream* os) { *os << c.name; }

// For rows that need no preparation. The test calls the pointer without a check, so it must not be
// null.
void nothing(nc::Environment&) {}
void graceRunOut(nc::Environment& environment)
{
    // Set to true beforehand so that the false expected after the check can only come from the
    // check itself having cleared it.
    environment.gracePeriodPasswordOnly = true;
    // 8 * 24 * 60 is 11,520 minutes, which puts the clock eight days after kBuilt and so beyond
    // the grace_period of 7 in the GraceRunOut row.
    qvsim::setSystemTime(kBuilt + 8 * 24 * 60 * kTicksPerMinute);
}
// Both flags are set so the test can see that a skipped validation leaves the password-only flag
// alone: it must still be true afterwards, not cleared as in graceRunOut.
void graceSkipped(nc::Environment& environment)
{
    environment.skipGraceValidation = true;
    environment.gracePeriodPasswordOnly = true;
}
// CORP\alice's MFA stamp, which is kept under her SID.
void stampAlice()
{
    nc::User alice;
    // Only the SID is filled in; the interval check must find the stamp by it although this object
    // has no name or domain.
    alice.sid = qvtest::CorpServerMachineTest::kAliceSid;
    nc::Interval::UpdateMFABypassInterval(alice);
}
void stampHundredSecondsOld(nc::Environment&)
{
    stampAlice();
    // The stamp comes first and the uptime moves after it, by 100,000 milliseconds. In the other
    // order the stamp would be brand new and its age would not be tested.
    qvsim::advanceUptime(100'000);
}
// Used where the check must refuse the bypass. As the stamp is new, its age cannot be the reason
// for the refusal.
void freshStamp(nc::Environment&) { stampAlice(); }
// A fresh MFA stamp of the computer's own account "alice", another person than CORP\alice.
void namesakesStamp(nc::Environment&)
{
    nc::User localAlice;
    localAlice.name = "alice";
    // The SID is the one the simulated machine gives the new account, so this stamp is kept under
    // another key than that of CORP\alice, though the names agree.
    localAlice.sid = qvsim::addLocalAccount({"alice", "L0cal-Alice-Passw0rd"});
    localAlice.domain = nc::domain::Domain(".", "PC1");
    nc::Interval::UpdateMFABypassInterval(localAlice);
}
// A fresh MFA stamp under the bare name, as an earlier version kept it.
void bareNameStamp(nc::Environment&)
{
    // Written with the current uptime, so it would count as fresh if the check still read this
    // key. The expected "No previous login recorded" line shows that it does not.
    nc::Preferences("alice").set<long long>("last_tick_count", sysinfo::GetUptimeSeconds());
}

class FastChecksTest : public ChecksTest, public ::testing::WithParamInterface<FastCase> {};

// The order matters: clocks first, then the environment, then the row's preparation, and the check
// last. The status is expected to be absent in every row, also where nothing was granted.
TEST_P(FastChecksTest, TheFirstGrantEndsTheCheck)
{
    const FastCase& c = GetParam();
    // System time and uptime are fixed before install, so the environment is built at a known
    // moment and graceRunOut can move the clock by a known distance from it.
    qvsim::setSystemTime(kBuilt);
    qvsim::setUptime(3'600'000);
    install(c.keys);
    // Held by reference, so the expectations after the check read the same object that prepare and
    // the check work on.
    nc::Environment& environment = nc::getEnvironment();
    // Taken before prepare, while the password-only flag below is taken after it. The first is
    // compared with what the test changed, the second with what the check must leave unchanged.
    const bool skipBefore = environment.skipGraceValidation;
    c.prepare(environment);
    const bool passwordOnlyBefore = environment.gracePeriodPasswordOnly;

    std::shared_ptr<nc::User> user = makeAlice();
    // The name of a row also steers this body, here and for the three grace rows below. Renaming
    // such a row without changing the string would silently drop its special step or its
    // expectations.
    if (std::string(c.name) == "NoAccountSid") user->sid.clear();
    std::vector<LogLine> lines;
    const ThreadResponse answer = answerOf(
        [&](AnswerQueuePtr queue) { FastChecksThread(user, c.unlock, false, queue); }, &lines);

    expectAction(answer, c.action, c.type, std::nullopt);
    EXPECT_TRUE(contains(lines, c.line)) << c.line;
    const std::string name = c.name;
    // A running grace period is also remembered in the environment, not only given in the answer.
    if (name == "GraceRunning") {
        EXPECT_TRUE(environment.gracePeriodPasswordOnly);
    }
    if (name == "GraceRunOut") {
        EXPECT_FALSE(environment.gracePeriodPasswordOnly);
    }
    if (name == "GraceSkipped") {
        EXPECT_EQ(environment.gracePeriodPasswordOnly, passwordOnlyBefore);
        // The preparation turned the flag on, so it must still differ from its first value: the
        // check reads it but does not reset it.
        EXPECT_NE(environment.skipGraceValidation, skipBefore);  // as the test set it
    }
    // The first grant ends the check: nothing after it is looked at.
    if (c.action == kPasswordOnly) {
        // This line closes a check that found nothing. If it appeared beside a grant, the check
        // would have gone on after it had its answer.
        EXPECT_FALSE(contains(lines, {"DEBUG", "Fast checks found no bypass, assuming "
                                               "kAskForSecondFactor as response."}));
    }
}

// The stamp of the WithinInterval row is 100 seconds old and must still count, so the 5 cannot be
// a number of seconds.
const json kUnlockInterval = {{"mfa_bypass_interval", 5}};

// A grant carries the type of the rule that gave it, such as kGracePeriod or kInterval, while each
// row without a grant ends as kFastChecks. The interval rows vary one condition at a time against
// WithinInterval: an interval of 0, no unlock, no SID on the user, or a stamp that belongs to
// another key. Each has its own log line, which tells the refusals apart where the answers are
// equal.
INSTANTIATE_TEST_SUITE_P(
    Situations, FastChecksTest,
    ::testing::Values(
        FastCase{"AccessLevel", {{"access_level", 3}}, nothing, false, kPasswordOnly, kAccessLevel,
                 {"INFO", "access_level validation performed. User can login using only the "
                          "password."}},
        FastCase{"UserBypass", {{"user_bypass", {"alice"}}}, nothing, false, kPasswordOnly,
                 kUserBypass,
                 {"INFO", "User is in user_bypass list. User can login using only the password."}},
        FastCase{"GraceRunning", {{"grace_period", 7}}, nothing, false, kPasswordOnly, kGracePeriod,
                 {"INFO", "Grace period validation performed. User can login using only the "
                          "password."}},
        FastCase{"GraceRunOut", {{"grace_period", 7}}, graceRunOut, false, kAskForSecondFactor,
                 kFastChecks,
                 {"DEBUG", "Grace period validation performed. No special action was taken."}},
        FastCase{"GraceSkipped", {{"grace_period", 7}}, graceSkipped, false, kAskForSecondFactor,
                 kFastChecks,
                 {"DEBUG", "Grace period won't be validated. No special action was taken."}},
        FastCase{"WithinInterval", kUnlockInterval, stampHundredSecondsOld, true, kPasswordOnly,
                 kInterval,
                 {"INFO", "User is within the valid time interval. User can login using only the "
                          "password."}},
        FastCase{"IntervalOff", {{"mfa_bypass_interval", 0}}, freshStamp, true,
                 kAskForSecondFactor, kFastChecks,
                 {"DEBUG", "Bypass interval is disabled by configuration. No special action was "
                           "taken."}},
        FastCase{"NotUnlocking", kUnlockInterval, freshStamp, false, kAskForSecondFactor,
                 kFastChecks,
                 {"DEBUG", "Bypass interval won't be validated because we are not on a unlock "
                           "scenario or the session was invalidated. No special action was "
                           "taken."}},
        // Without the account's SID no stamp is its own, not even a fresh one of its SID.
        FastCase{"NoAccountSid", kUnlockInterval, freshStamp, true, kAskForSecondFactor,
                 kFastChecks, {"DEBUG", "No SID known for user 'CORP\\alice': no interval applies"}},
        FastCase{"NamesakesStamp", kUnlockInterval, namesakesStamp, true, kAskForSecondFactor,
                 kFastChecks,
                 {"DEBUG", "No previous login recorded for user 'CORP\\alice'"}},
        FastCase{"BareNameStamp", kUnlockInterval, bareNameStamp, true, kAskForSecondFactor,
                 kFastChecks,
                 {"DEBUG", "No previous login recorded for user 'CORP\\alice'"}},
        FastCase{"NothingGranted", json::object(), nothing, false, kAskForSecondFactor,
                 kFastChecks,
                 {"DEBUG", "Fast checks found no bypass, assuming kAskForSecondFactor as "
                           "response."}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Adaptive check -------------------------------------------------------------------------

struct AdaptiveCase {
    const char* name;
    std::string serverAnswer;  // the adaptive answer; empty: the server fails with 503
    bool enabled;
    // Passed to the check as an argument, so the Offline row needs no failing server.
    bool online;
    bool followRedirects;
    LoginFlowAction action;
    std::optional<ThreadStatus> status;
    // Separates answers with the same action: kAskForSecondFactor appears here as "disabled",
    // "unavailable" or "2fa_required", depending on its status.
    const char* value;  // the answer's text in the log line
    LogLine line;
};

void PrintTo(const AdaptiveCase& c, std::ostream* os) { *os << c.name; }

class AdaptiveTest : public ChecksTest, public ::testing::WithParamInterface<AdaptiveCase> {};

TEST_P(AdaptiveTest, TheVerdictBecomesTheAnswer)
{
    const AdaptiveCase& c = GetParam();
    // Given to the account before install; the 503 for the failing row is set on the server itself
    // and takes the place of any answer for the account.
    alice_.adaptiveAnswer = c.serverAnswer;
    install({{"adaptive_enabled", c.enabled}});
    if (c.serverAnswer.empty())
        server_->setEndpointAnswer(Endpoint::Adaptive,
                                   qvtestidp::jsonAnswer(503, R"({"status":"unavailable"})"));
    // Set on the built environment, not through the installed keys, so it has to come after
    // install.
    nc::getEnvironment().followIdpRedirects = c.followRedirects;

    std::vector<LogLine> lines;
    const ThreadResponse answer = answerOf(
        [&](AnswerQueuePtr queue) { AdaptiveThread(makeAlice(), "10.1.2.3", c.online, queue); },
        &lines);
    expectAction(answer, c.action, kAdaptive, c.status);
    EXPECT_EQ(answerText(answer), c.value);
    EXPECT_TRUE(contains(lines, c.line)) << c.line;

    if (c.action == kRedirect)
        EXPECT_EQ(answer.message, "https://form.corp.example.com/step");
    else
        EXPECT_EQ(answer.message, "");
    // A disabled or offline check must answer without a request. In all other rows exactly one is
    // expected, also when the server fails with 503, so a retry would break the test.
    const bool asked = c.enabled && c.online;
    EXPECT_EQ(requestsTo(Endpoint::Adaptive), asked ? 1U : 0U);
}

// The same address is written out in the test body above; the two have to be changed together.
const char* const kRedirectTo = "https://form.corp.example.com/step";

// "password" and "none" both let the password suffice, "stop" rejects, and the two second-factor
// verdicts ask without a status. A redirect is only an answer of its own when followIdpRedirects
// is on; otherwise it falls back to kAskForSecondFactor with kUnavailable. The same fallback
// serves an answer without a suggested action, the unknown action "dance" and a failing server: no
// usable verdict means a second factor is asked for, never a bypass.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, AdaptiveTest,
    ::testing::Values(
        AdaptiveCase{"Disabled", qvtest::flow::adaptiveAnswer("password"), false, true, false,
                     kAskForSecondFactor, kDisabled, "disabled",
                     {"DEBUG", "Adaptive is disabled by configuration."}},
        AdaptiveCase{"Offline", qvtest::flow::adaptiveAnswer("password"), true, false, false,
                     kAskForSecondFactor, kUnavailable, "unavailable",
                     {"DEBUG", "Adaptive will not be queried because we are on offline mode."}},
        AdaptiveCase{"SecondFactorAndPassword", qvtest::flow::adaptiveAnswer("2ndfactor_password"),
                     true, true, false, kAskForSecondFactor, std::nullopt, "2fa_required",
                     {"DEBUG", "Adaptive requires this user to use a second factor "
                               "authentication method."}},
        AdaptiveCase{"SecondFactor", qvtest::flow::adaptiveAnswer("2ndfactor"), true, true, false,
                     kAskForSecondFactor, std::nullopt, "2fa_required",
                     {"DEBUG", "Adaptive requires this user to use a second factor "
                               "authentication method."}},
        AdaptiveCase{"Password", qvtest::flow::adaptiveAnswer("password"), true, true, false,
                     kPasswordOnly, std::nullopt, "bypass",
                     {"INFO", "Adaptive allows this user to login using only the password."}},
        AdaptiveCase{"None", qvtest::flow::adaptiveAnswer("none"), true, true, false,
                     kPasswordOnly, std::nullopt, "bypass",
                     {"INFO", "Adaptive allows this user to login using only the password."}},
        AdaptiveCase{"Stop", qvtest::flow::adaptiveAnswer("stop"), true, true, false, kReject,
                     std::nullopt, "block", {"INFO", "Adaptive blocks this user."}},
        AdaptiveCase{"RedirectFollowed", qvtest::flow::adaptiveAnswer("redirect", kRedirectTo),
                     true, true, true, kRedirect, std::nullopt, "redirect",
                     {"INFO", "Adaptive ask the user to be redirect to a form"}},
        AdaptiveCase{"RedirectNotFollowed", qvtest::flow::adaptiveAnswer("redirect", kRedirectTo),
                     true, true, false, kAskForSecondFactor, kUnavailable, "unavailable",
                     {"INFO", "Adaptive ask the user to be redirect to a form but this feature "
                              "is disabled by configuration."}},
        AdaptiveCase{"NoSuggestedAction",
                     R"({"status":"Continue","message":"","realm_workflow":"usernamepassword"})",
                     true, true, false, kAskForSecondFactor, kUnavailable, "unavailable",
                     {"DEBUG", "Adaptive is not available."}},
        AdaptiveCase{"UnknownAction", qvtest::flow::adaptiveAnswer("dance"), true, true, false,
                     kAskForSecondFactor, kUnavailable, "unavailable",
                     {"DEBUG", "Adaptive is not available."}},
        AdaptiveCase{"ServerFails", "", true, true, false, kAskForSecondFactor, kUnavailable,
                     "unavailable", {"DEBUG", "Adaptive is not available."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChecksTest, TheClientAddressIsSentOnlyWhenThereIsOne)
{
    alice_.adaptiveAnswer = qvtest::flow::adaptiveAnswer("2ndfactor");
    install();
    // The checks run one after the other, so the recorded requests keep this order and bodies[0]
    // belongs to 10.1.2.3.
    for (const char* address : {"10.1.2.3", ""})
        answerOf([&](AnswerQueuePtr queue) { AdaptiveThread(makeAlice(), address, true, queue); });
    std::vector<json> bodies;
    // The server records requests to every endpoint; only those to the adaptive one have the body
    // examined here.
    for (const auto& record : server_->requests())
        if (record.endpoint == Endpoint::Adaptive)
            bodies.push_back(json::parse(record.request.body));
    // Must be an ASSERT: the lines below index the vector and would read beyond its end if a
    // request were absent.
    ASSERT_EQ(bodies.size(), 2U);
    EXPECT_EQ(bodies[0]["parameters"], json({{"ip_address", "10.1.2.3"}}));
    EXPECT_FALSE(bodies[1].contains("parameters"));
}

// ---- Capabilities check ---------------------------------------------------------------------

nc::Capability method(const std::string& id, const std::string& type)
{
    nc::Capability capability;
    capability.id = id;
    capability.type = type;
    return capability;
}

TEST_F(ChecksTest, ANonEmptyListIsTheAnswer)
{
    install();
    // The check takes its list from a function passed in, so the test can choose the outcome
    // without any methods on the server.
    const auto getter = [](const nc::User&) {
        return std::vector<nc::Capability>{method("s1", "sms"), method("s2", "sms")};
    };
    const ThreadResponse answer =
        answerOf([&](AnswerQueuePtr queue) { CapabilitiesThread(makeAlice(), queue, getter); });
    ASSERT_TRUE(std::holds_alternative<std::vector<nc::Capability>>(answer.result));
    EXPECT_EQ(std::get<std::vector<nc::Capability>>(answer.result).size(), 2U);
    EXPECT_EQ(answer.type, kCapabilities);
    // A list has no status; its length alone becomes the text of the answer.
    EXPECT_FALSE(answer.status.has_value());
}

struct EmptyListCase {
    const char* name;
    // Chooses between the two errors: an empty list means 1135 with a connection and 1390 without
    // one.
    bool online;
    int code;
    const char* message;
};

void PrintTo(const EmptyListCase& c, std::ostream* os) { *os << c.name; }

class EmptyListTest : public ChecksTest, public ::testing::WithParamInterface<EmptyListCase> {};

TEST_P(EmptyListTest, AnEmptyListIsAnErrorLoggedWhenMade)
{
    const EmptyListCase& c = GetParam();
    install();
    if (!c.online) {
        // CapabilitiesThread has no online argument, unlike AdaptiveThread, so being offline has
        // to be simulated: a probe answered with 500 makes the check take the offline error.
        qvtestserver::Answer failing;
        failing.status = 500;
        server_->setEndpointAnswer(Endpoint::Probe, failing);
    }
    std::vector<LogLine> lines;
    const ThreadResponse answer = answerOf(
        [&](AnswerQueuePtr queue) {
            CapabilitiesThread(makeAlice(), queue,
                               [](const nc::User&) { return std::vector<nc::Capability>{}; });
        },
        &lines);
    ASSERT_TRUE(std::holds_alternative<nc::Exception>(answer.result));
    const auto& error = std::get<nc::Exception>(answer.result);
    EXPECT_EQ(error.getCode(), c.code);
    EXPECT_STREQ(error.what(), c.message);
    // An empty list is an error without a status and reads "none". A getter that throws gives
    // kError and reads "error", as the next test shows, so the log keeps the two apart.
    EXPECT_FALSE(answer.status.has_value());
    EXPECT_EQ(answerText(answer), "none");
    // The text and the code come from the same row as the expected exception, so the logged line
    // has to agree with the answer.
    EXPECT_TRUE(contains(lines, {"ERROR", std::string("Exception: ") + c.message +
                                              ", error: " + std::to_string(c.code)}));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, EmptyListTest,
    ::testing::Values(
        EmptyListCase{"Online", true, 1135,
                      "No two-factor authentication methods found. Please contact your "
                      "administrator for assistance."},
        EmptyListCase{"Offline", false, 1390,
                      "You are attempting to log in while offline (disconnected from the "
                      "network), and offline login methods are not available.\nContact your "
                      "administrator for assistance."}),
    [](const auto& info) { return std::string(info.param.name); });

// Two kinds of failure are told apart. An nc::Exception from the getter is passed on with its own
// code, 1375; any other exception is replaced by a general one with code 1024.
TEST_F(ChecksTest, TheGettersErrorsBecomeAnswers)
{
    install();
    std::vector<LogLine> lines;
    ThreadResponse answer = answerOf(
        [&](AnswerQueuePtr queue) {
            CapabilitiesThread(makeAlice(), queue, [](const nc::User&) -> std::vector<nc::Capability> {
                throw nc::Exception(1375, "QV_AUTH_STATUS_NOT_FOUND: Could not retrieve user "
                                          "capabilities.");
            });
        },
        &lines);
    ASSERT_TRUE(std::holds_alternative<nc::Exception>(answer.result));
    EXPECT_EQ(std::get<nc::Exception>(answer.result).getCode(), 1375);
    EXPECT_EQ(answer.status, kError);
    EXPECT_EQ(answerText(answer), "error");
    EXPECT_TRUE(contains(lines, {"ERROR", "There was an error trying to get capabilities: "
                                          "QV_AUTH_STATUS_NOT_FOUND: Could not retrieve user "
                                          "capabilities."}));

    answer = answerOf(
        [&](AnswerQueuePtr queue) {
            CapabilitiesThread(makeAlice(), queue, [](const nc::User&) -> std::vector<nc::Capability> {
                // Not an nc::Exception, so it carries no code to pass on. Its text "bad table"
                // reaches only the log, while the answer says "CapabilitiesThread: Unknown error."
                throw std::runtime_error("bad table");
            });
        },
        &lines);
    ASSERT_TRUE(std::holds_alternative<nc::Exception>(answer.result));
    EXPECT_EQ(std::get<nc::Exception>(answer.result).getCode(), 1024);
    EXPECT_STREQ(std::get<nc::Exception>(answer.result).what(), "CapabilitiesThread: Unknown error.");
    EXPECT_EQ(answer.status, kError);
    EXPECT_TRUE(contains(lines, {"ERROR", "std::exception caught: bad table"}));
    EXPECT_TRUE(contains(lines, {"ERROR", "There was an error during the excecution of "
                                          "CapabilitiesThread. Raising new exception."}));
}

// ---- Policy checks --------------------------------------------------------------------------

json ouPolicyKeys(const char* mode)
{
    // Builds a configuration with one OU policy and no group policy; the mode is the only part
    // that varies between the tests.
    return {{"mfa_policies",
             {{"user_organizational_units",
               {{"policy", mode},
                {"organizational_units", {"OU=Sales,DC=corp,DC=example,DC=com"}}}}}}};
}

// Both policy checks run against one installed configuration, first the one that has a policy and
// then the one that has none.
TEST_F(ChecksTest, PolicyActionsBecomeAnswers)
{
    install(ouPolicyKeys("bypass_mfa"));
    std::vector<LogLine> lines;
    ThreadResponse answer =
        answerOf([&](AnswerQueuePtr queue) { UserOuMfaPolicyThread(makeAlice(), queue); }, &lines);
    expectAction(answer, kPasswordOnly, kOuPolicy, std::nullopt);
    EXPECT_TRUE(
        contains(lines, {"INFO", "User OU MFA Policy: user can login using only the password."}));

    // No group policy is configured.
    answer = answerOf([&](AnswerQueuePtr queue) { UserGroupsMfaPolicyThread(makeAlice(), queue); },
                      &lines);
    // A policy that is not configured still asks for a second factor; the status kDisabled is what
    // marks that no rule was applied.
    expectAction(answer, kAskForSecondFactor, kGroupPolicy, kDisabled);
    EXPECT_EQ(answerText(answer), "disabled");
    EXPECT_TRUE(contains(lines, {"DEBUG", "User Group MFA Policy not enabled by configuration, "
                                          "assuming kAskForSecondFactor as response."}));
}

TEST_F(ChecksTest, ARequiringPolicyAsksForASecondFactor)
{
    install(ouPolicyKeys("request_mfa"));
    std::vector<LogLine> lines;
    const ThreadResponse answer =
        answerOf([&](AnswerQueuePtr queue) { UserOuMfaPolicyThread(makeAlice(), queue); }, &lines);
    // No status, because the policy itself decided this. The action equals that of a disabled or
    // failed check, and only the absent status makes the text "2fa_required".
    expectAction(answer, kAskForSecondFactor, kOuPolicy, std::nullopt);
    EXPECT_EQ(answerText(answer), "2fa_required");
    EXPECT_TRUE(contains(lines, {"DEBUG", "User OU MFA Policy requires MFA for the user."}));
}

TEST_F(ChecksTest, AnOuCheckWithoutADnAnswersWithItsSubstitute)
{
    install(ouPolicyKeys("request_mfa"));
    // Starts from alice's record and changes just the name and the UPN, so the other fields are
    // still hers.
    auto bob = makeAlice();
    bob->name = "bob";  // no account, so no DN to translate, and none stored
    bob->upn = "bob@corp.example.com";
    std::vector<LogLine> lines;
    const ThreadResponse answer =
        answerOf([&](AnswerQueuePtr queue) { UserOuMfaPolicyThread(bob, queue); }, &lines);
    // request_mfa would lead to the same action, so the status kError is the proof that the
    // substitute answered and not the policy.
    expectAction(answer, kAskForSecondFactor, kOuPolicy, kError);
    EXPECT_EQ(answerText(answer), "error");
    EXPECT_TRUE(contains(lines, {"ERROR", "UserOuMfaPolicyThread failed with an exception. "
                                          "Assuming kAskForSecondFactor as response."}));
}

// A user whose logon name cannot be read: every check's work throws.
class UnreadableUser : public nc::User {
public:
    // Throws a plain std::runtime_error, which carries no code. A check that needs the logon name
    // fails in the middle of its work, after it has been given its queue.
    std::string getLogonName() const override { throw std::runtime_error("no logon name"); }
};

TEST_F(ChecksTest, EveryCheckWhoseWorkThrowsPushesOneSubstitute)
{
    install(ouPolicyKeys("request_mfa"));
    const auto user = std::make_shared<UnreadableUser>();
    user->name = "carl";
    user->domain = nc::domain::Domain("CORP", "corp.example.com");

    // The type is part of each row because the substitute must keep the type of its own check, or
    // the resolution could not tell which check failed.
    struct Case {
        std::function<void(AnswerQueuePtr)> check;
        LoginFlowReason type;
        LogLine line;
    };
    // The lambdas hold user by reference, so it has to outlive the table. The expected level is
    // part of the line: WARN for the adaptive and the fast checks, ERROR for the OU policy.
    const std::vector<Case> cases = {
        {[&](AnswerQueuePtr q) { AdaptiveThread(user, "", true, q); }, kAdaptive,
         {"WARN", "AdaptiveThread failed with an exception, assuming kAskForSecondFactor as "
                  "response."}},
        {[&](AnswerQueuePtr q) { FastChecksThread(user, true, false, q); }, kFastChecks,
         {"WARN", "FastChecksThread failed with an exception, assuming kAskForSecondFactor as "
                  "response."}},
        {[&](AnswerQueuePtr q) { UserOuMfaPolicyThread(user, q); }, kOuPolicy,
         {"ERROR", "UserOuMfaPolicyThread failed with an exception. Assuming "
                   "kAskForSecondFactor as response."}},
    };
    for (const Case& c : cases) {
        std::vector<LogLine> lines;
        const ThreadResponse answer = answerOf(c.check, &lines);
        // answerOf has already made sure of exactly one answer; here it must be the cautious one,
        // so a check that fails never lets the password suffice.
        expectAction(answer, kAskForSecondFactor, c.type, kError);
        EXPECT_EQ(answerText(answer), "error");
        // An ASSERT, because the position of this line is used below and means nothing if the line
        // is absent.
        ASSERT_TRUE(contains(lines, c.line)) << c.line;
        // The guard's own line comes before the substitute's.
        const auto guardLine = std::find_if(lines.begin(), lines.end(), [](const LogLine& l) {
            // rfind with position 0 only tests the start of the text. Two beginnings are accepted,
            // one for standard exceptions and one for exceptions logged with a bracket after
            // "caught: ".
            return l.level == "ERROR" && (l.text.rfind("std::exception caught: ", 0) == 0 ||
                                          l.text.rfind("Exception caught: (", 0) == 0);
        });
        // If no guard line was found, guardLine is the end and its distance equals the number of
        // lines, which is not below any real position, so the absence of the line fails here as
        // well.
        EXPECT_LT(guardLine - lines.begin(),
                  std::find(lines.begin(), lines.end(), c.line) - lines.begin());
    }
}

}  // namespace
