// The login-flow resolution against the test identity server and the real data store: which
// checks it starts, how it combines their answers, its log line on the held steady clock, a check
// thread that cannot be started, and that it neither waits for slower checks nor runs them one
// after another.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "environment/environment.h"
#include "loginflow/flow/background_work.h"
#include "loginflow/flow/resolve_login_flow.h"
#include "loginflow/flow/test_seams.h"
#include "loginflow/login_capabilities.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/machine.h"
#include "storage/capabilities_table.h"
#include "storage/data_store.h"
#include "tests/loginflow/flow_fixture.h"

namespace {

using json = nlohmann::json;
using namespace nc::LoginFlow;
using qvtest::LogLine;
using qvtest::flow::adaptiveAnswer;
using qvtest::flow::contains;
using qvtest::flow::oathFactor;
using qvtest::flow::smsFactor;
using qvtestidp::Endpoint;

// Each resolution in these tests goes through this getter, so the second-factor lists it works
// with are the ones GetWindowsCapabilities returns for the user.
const CapabilityGetter kWindows = [](const nc::User& user) {
    return nc::LoginCapabilities::GetWindowsCapabilities(user);
};

// Tests fill this by position, as in {true, c.discard, false}, so the order of the fields matters.
// The defaults stand for a reachable server with neither a discarded password-only answer nor a
// forced second factor.
struct Options {
    bool online = true;
    bool discard = false;
    bool force2fa = false;
};

// Tests prepare alice_ first, then call install(), which copies her into the server and builds the
// environment, and only then resolve. A change to alice_ after install() no longer reaches the
// server.
class ResolutionTest : public qvtest::flow::LoginFlowTest {
protected:
    // Calls ResolveLoginFlow directly and blocks until the decision. Only the three options vary;
    // the remaining arguments are fixed, so a test that needs another of them has to call
    // ResolveLoginFlow itself, as ListErrorTest does.
    LoginFlowStatus resolve(const std::shared_ptr<nc::User>& user, Options options = {})
    {
        return ResolveLoginFlow(user, options.online, false, "", false, options.discard,
                                options.force2fa, kWindows);
    }

    // The resolution's INFO line among `lines`; empty when there is none.
    static std::string resolvedLine(const std::vector<LogLine>& lines)
    {
        // rfind with position 0 matches only at the start of the text, so a line that merely
        // mentions the phrase further on is passed over. The first match wins.
        for (const auto& line : qvtest::unindented(lines))
            if (line.level == "INFO" && line.text.rfind("Login flow resolved for ", 0) == 0)
                return line.text;
        // An empty string makes every later find() return npos, so a missing line fails the
        // caller's checks rather than passing unnoticed.
        return {};
    }
};

// ---- Checks started ---------------------------------------------------------------------------

struct LaunchCase {
    // Also the suffix of the generated test name, so it has to be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    int accessLevel;
    bool ouPolicy;
    // Task names as they appear in the log, in launch order.
    std::vector<std::string> started;
};

// Without this, gtest would print the case as raw bytes in its failure messages.
void PrintTo(const LaunchCase& c, std::ostream* os) { *os << c.name; }

class LaunchTest : public ResolutionTest, public ::testing::WithParamInterface<LaunchCase> {};

// Reads the launches off the DEBUG log, so the outcome of the resolution itself is ignored here.
TEST_P(LaunchTest, StartsTheChecksInOrder)
{
    const LaunchCase& c = GetParam();
    json keys = {{"access_level", c.accessLevel}};
    if (c.accessLevel == 4) keys["idm_sspr_url"] = "https://sspr.corp.example.com/";
    // Alice's DN is CN=alice,OU=Team,OU=Sales,..., so the unit named here is a parent of her own
    // unit, not the one that holds her directly.
    if (c.ouPolicy)
        keys["mfa_policies"] = {
            {"user_organizational_units",
             {{"policy", "request_mfa"},
              {"organizational_units", {"OU=Sales,DC=corp,DC=example,DC=com"}}}}};
    install(keys);
    const auto lines = qvtest::unindented(qvtest::logged([&] { resolve(makeAlice()); }));
    std::vector<std::string> started;
    // Cutting the prefix turns "Launching background task: AdaptiveThread" into "AdaptiveThread",
    // the form the table uses.
    const std::string prefix = "Launching background task: ";
    for (const auto& line : lines)
        if (line.level == "DEBUG" && line.text.rfind(prefix, 0) == 0)
            started.push_back(line.text.substr(prefix.size()));
    // Comparing whole vectors makes a missing, additional or reordered launch fail alike.
    EXPECT_EQ(started, c.started);
}

// The launches at access level 0 without an organizational-unit policy. Such a policy adds
// UserOuMfaPolicyThread behind these four.
const std::vector<std::string> kAll4 = {"AdaptiveThread", "FastChecksThread", "CapabilitiesThread",
                                        "UserGroupsMfaPolicyThread"};

// Levels 3 and 4 drop the capabilities and group-policy checks but keep the adaptive and fast
// ones. The organizational-unit check depends on its policy alone: it is launched last at level 0
// and at level 3 whenever one is configured.
INSTANTIATE_TEST_SUITE_P(
    Levels, LaunchTest,
    ::testing::Values(
        LaunchCase{"AskingWithoutOuPolicy", 0, false, kAll4},
        LaunchCase{"AskingWithOuPolicy", 0, true,
                   {"AdaptiveThread", "FastChecksThread", "CapabilitiesThread",
                    "UserGroupsMfaPolicyThread", "UserOuMfaPolicyThread"}},
        LaunchCase{"GlobalOff", 3, false, {"AdaptiveThread", "FastChecksThread"}},
        LaunchCase{"PasswordResetOnly", 4, false, {"AdaptiveThread", "FastChecksThread"}},
        LaunchCase{"GlobalOffWithOuPolicy", 3, true,
                   {"AdaptiveThread", "FastChecksThread", "UserOuMfaPolicyThread"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Combination ----------------------------------------------------------------------------

TEST_F(ResolutionTest, AccessLevelGrantsOnceAdaptiveHasAnswered)
{
    // With the adaptive check disabled, the access level is the one source of a grant here, so the
    // reason can be checked exactly.
    install({{"access_level", 3}, {"adaptive_enabled", false}});
    // Starts as a rejection, so a resolution that never assigned its result could not pass for the
    // expected grant.
    LoginFlowStatus status(kReject, {}, "", kAdaptive, 0, false);
    const auto lines = qvtest::logged([&] { status = resolve(makeAlice()); });
    EXPECT_EQ(toString(status), "password-only(access_level)");
    const std::string line = resolvedLine(lines);
    EXPECT_NE(line.find("access_level=bypass"), std::string::npos) << line;
    EXPECT_NE(line.find("adaptive=disabled"), std::string::npos) << line;
    EXPECT_EQ(status.expires - status.created, 600U);  // login_attempt_timeout of 10 minutes
}

TEST_F(ResolutionTest, AnAdaptiveBlockDecidesWhateverCameFirst)
{
    // The bypass list grants for alice while the server says "stop". The rejection has to win
    // whichever answer is read first, and it carries neither methods nor a redirect address.
    alice_.adaptiveAnswer = adaptiveAnswer("stop");
    install({{"user_bypass", {"alice"}}});
    const LoginFlowStatus status = resolve(makeAlice());
    EXPECT_EQ(toString(status), "reject(adaptive)");
    EXPECT_EQ(status.action, kReject);
    EXPECT_TRUE(status.capabilities.empty());
    EXPECT_EQ(status.redirectUrl, "");
}

TEST_F(ResolutionTest, AFollowedRedirectSendsToTheForm)
{
    alice_.adaptiveAnswer = adaptiveAnswer("redirect", "https://form.corp.example.com/step");
    install();
    // Set after install(), because that is what builds the environment. Nothing restores it, which
    // is fine as each test has its own process.
    nc::getEnvironment().followIdpRedirects = true;
    const LoginFlowStatus status = resolve(makeAlice());
    EXPECT_EQ(status.action, kRedirect);
    EXPECT_EQ(status.redirectUrl, "https://form.corp.example.com/step");
    EXPECT_EQ(toString(status), "redirect");
}

TEST_F(ResolutionTest, ARedirectNotFollowedAsksForTheListedMethods)
{
    // Same server answer as in the test before, but followIdpRedirects is left as install() builds
    // it. The redirect then counts as adaptive=unavailable, and the decision falls to the two SMS
    // factors from SetUp, offered in the server's order.
    alice_.adaptiveAnswer = adaptiveAnswer("redirect", "https://form.corp.example.com/step");
    install();
    LoginFlowStatus status(kReject, {}, "", kAdaptive, 0, false);
    const auto lines = qvtest::logged([&] { status = resolve(makeAlice()); });
    EXPECT_EQ(toString(status), "ask-for-2fa");
    EXPECT_EQ(status.reason, kCapabilities);
    ASSERT_EQ(status.capabilities.size(), 2U);
    EXPECT_EQ(status.capabilities[0].id, "s1");
    EXPECT_EQ(status.capabilities[1].id, "s2");
    EXPECT_NE(resolvedLine(lines).find("adaptive=unavailable"), std::string::npos);
}

TEST_F(ResolutionTest, AnAdaptivePasswordVerdictGrants)
{
    // Alice still has her two SMS factors, so the password alone is granted by the adaptive answer
    // and not for want of a second factor.
    alice_.adaptiveAnswer = adaptiveAnswer("password");
    install();
    EXPECT_EQ(toString(resolve(makeAlice())), "password-only(adaptive)");
}

struct DiscardCase {
    const char* name;
    std::vector<std::string> factors;
    const char* adaptive;
    // Whether a password-only suggestion of the adaptive check is to be ignored.
    bool discard;
    std::string result;
    // Expected to be true exactly in the cases whose list holds an OATH factor.
    bool seedCachingPending;
    std::vector<std::string> offered;  // ids
    LogLine line;                      // empty text: none expected
};

void PrintTo(const DiscardCase& c, std::ostream* os) { *os << c.name; }

class SeedRuleTest : public ResolutionTest, public ::testing::WithParamInterface<DiscardCase> {};

// With store_seeds on, the list is narrowed to factors whose seed can be cached. Each case sets
// alice's factors and the adaptive answer before install(), then compares the status, the ids
// offered and, where one is given, a log line.
TEST_P(SeedRuleTest, TheSeedRuleShapesTheAnswer)
{
    const DiscardCase& c = GetParam();
    alice_.factors = c.factors;
    alice_.adaptiveAnswer = adaptiveAnswer(c.adaptive);
    install({{"store_seeds", true}});
    LoginFlowStatus status(kReject, {}, "", kAdaptive, 0, false);
    const auto lines = qvtest::unindented(
        qvtest::logged([&] { status = resolve(makeAlice(), {true, c.discard, false}); }));
    EXPECT_EQ(toString(status), c.result);
    EXPECT_EQ(status.seedCachingPending, c.seedCachingPending);
    std::vector<std::string> offered;
    for (const auto& capability : status.capabilities) offered.push_back(capability.id);
    EXPECT_EQ(offered, c.offered);
    // The SecondFactorWithSeedToCache case gives an empty text, since no password-only answer is
    // discarded there and no line is expected in its place.
    if (!c.line.text.empty()) {
        EXPECT_TRUE(contains(lines, c.line)) << c.line;
    }
}

// From the list o1 (OATH) and s1 (SMS) only o1 is offered. After a discarded password-only answer
// the result also suggests a first login; when the adaptive check itself asked for a second
// factor, it is a plain ask-for-2fa. With s1 alone nothing can be cached, so the list comes out
// empty and the user gets the password alone, with capabilities as the reason.
INSTANTIATE_TEST_SUITE_P(
    Lists, SeedRuleTest,
    ::testing::Values(
        DiscardCase{"DiscardedWithSeedToCache",
                    {oathFactor("o1"), smsFactor("s1")},
                    "password",
                    true,
                    "ask-for-2fa(suggest-first-login)",
                    true,
                    {"o1"},
                    {"INFO", "Adaptive suggested password-only but it was discarded by "
                             "configuration."}},
        DiscardCase{"DiscardedWithNothingToCache",
                    {smsFactor("s1")},
                    "password",
                    true,
                    "password-only(capabilities)",
                    false,
                    {},
                    {"INFO", "User alice does not have any second factor that can be cached so "
                             "assuming password only login"}},
        DiscardCase{"SecondFactorWithSeedToCache",
                    {oathFactor("o1"), smsFactor("s1")},
                    "2ndfactor",
                    false,
                    "ask-for-2fa",
                    true,
                    {"o1"},
                    {"", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

// The bypass list would normally end this in password-only(user_bypass). Forcing turns the action
// into a request for both factors while status.reason still says kUserBypass, so callers must not
// infer the action from the reason.
TEST_F(ResolutionTest, Force2faIgnoresGrantsButKeepsTheirReason)
{
    alice_.adaptiveAnswer = adaptiveAnswer("2ndfactor");
    install({{"user_bypass", {"alice"}}});
    const LoginFlowStatus status = resolve(makeAlice(), {true, false, true});
    EXPECT_EQ(toString(status), "ask-for-2fa");
    EXPECT_EQ(status.reason, kUserBypass);
    EXPECT_EQ(status.capabilities.size(), 2U);
}

// An empty second-factor list, and what may turn its error into the password alone: the
// adaptive password-only answer that was discarded, or the choice of a second factor during the
// grace period (the link sets the skip flag, so the grace period grants nothing itself), but
// that choice only while the grace period still runs when the resolution decides.
struct EmptyListCase {
    // Names the generated test; the outcome is described by flag.
    const char* name;
    bool discard;
    bool force2fa;
    int graceDays;     // 0: none configured
    bool graceRunOut;  // the period ended before the resolution
    const char* flag;  // the flag that converts the error; none: the error reaches the caller
};

void PrintTo(const EmptyListCase& c, std::ostream* os) { *os << c.name; }

class ConvertedErrorTest : public ResolutionTest,
                           public ::testing::WithParamInterface<EmptyListCase> {};

// The system clock, the grace flag and the adaptive answer are arranged per case, then the
// resolution either returns a status or raises. Both outcomes are checked together with the log
// line that explains them.
TEST_P(ConvertedErrorTest, OnlyAFlagThatStillAppliesTurnsTheListErrorIntoThePasswordAlone)
{
    const EmptyListCase& c = GetParam();
    alice_.factors = {};
    // A discard needs a password-only answer to throw away; the other cases ask for a second
    // factor, so no grant comes from the adaptive check.
    alice_.adaptiveAnswer = adaptiveAnswer(c.discard ? "password" : "2ndfactor");
    // Zero days leaves the key out of the configuration altogether instead of writing a period of
    // 0.
    install(c.graceDays > 0 ? json{{"grace_period", c.graceDays}} : json::object());
    nc::Environment& environment = nc::getEnvironment();
    // The flag belongs to the shared environment, so its old value is kept and put back once the
    // resolution is over. As nc::Exception is caught inside the lambda, the expected errors do not
    // skip that step.
    const bool skipBefore = environment.skipGraceValidation.load();
    environment.skipGraceValidation = c.force2fa;
    // The clock counts 10,000,000 ticks a second. For 7 days this moves it by 8 * 24 * 3600 =
    // 691,200 seconds, a full day past the end of the period. The std::int64_t factor comes first
    // because the product does not fit in 32 bits. The move follows install(), so the period is
    // already configured when time passes.
    if (c.graceRunOut)
        qvsim::setSystemTime(qvsim::systemTime() +
                             std::int64_t{c.graceDays + 1} * 24 * 3600 * 10'000'000);
    LoginFlowStatus status(kReject, {}, "", kAdaptive, 0, false);
    // Catching inside the logged lambda keeps the captured lines; an exception leaving it would
    // lose them together with the assignment.
    std::optional<nc::Exception> raised;
    const auto lines = qvtest::unindented(qvtest::logged([&] {
        try {
            status = resolve(makeAlice(), {true, c.discard, c.force2fa});
        } catch (const nc::Exception& e) {
            raised = e;
        }
    }));
    environment.skipGraceValidation = skipBefore;
    // The flag's name and the closing "' flag" are appended below, giving for example "... because
    // of the 'force_2fa' flag".
    const std::string converting =
        "Converting the capabilities exception to a password-only login because of the '";
    if (c.flag != nullptr) {
        ASSERT_FALSE(raised.has_value()) << raised->what();
        EXPECT_EQ(toString(status), "password-only(capabilities)");
        EXPECT_TRUE(contains(lines, {"INFO", converting + c.flag + "' flag"}));
    } else {
        // Both cases without a converting flag set force2fa, so this branch expects the DEBUG line
        // about force_2fa unconditionally. A new case that raises without force2fa would need its
        // own expectation.
        ASSERT_TRUE(raised.has_value()) << toString(status);
        EXPECT_EQ(raised->getCode(), 1135);
        EXPECT_NE(resolvedLine(lines).find("': error(capabilities) ("), std::string::npos);
        EXPECT_TRUE(contains(lines, {"DEBUG", "No grace period in force: the 'force_2fa' flag "
                                              "does not convert the capabilities exception"}));
    }
}

// The same seven-day period converts the error while it runs and no longer does so once the clock
// has passed it. The discarded answer needs no grace period at all.
INSTANTIATE_TEST_SUITE_P(
    Flags, ConvertedErrorTest,
    ::testing::Values(
        EmptyListCase{"Force2faDuringTheGracePeriod", false, true, 7, false, "force_2fa"},
        EmptyListCase{"Discarded", true, false, 0, false, "adaptive_bypassed_discarded"},
        EmptyListCase{"Force2faWithoutGracePeriod", false, true, 0, false, nullptr},
        EmptyListCase{"Force2faAfterTheGracePeriod", false, true, 7, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListErrorCase {
    const char* name;
    bool online;
    bool unknownUser;
    int code;
    const char* message;
    // Fragment of the resolution's log line that tells an empty list ("none") from a failed one
    // ("error").
    const char* detail;
};

void PrintTo(const ListErrorCase& c, std::ostream* os) { *os << c.name; }

class ListErrorTest : public ResolutionTest, public ::testing::WithParamInterface<ListErrorCase> {};

// The adaptive answer asks for a second factor and nobody grants, so the failure of the list
// decides. Code and message seen by the caller are checked as well as the fragment in the log.
TEST_P(ListErrorTest, WithoutAGrantTheListErrorReachesTheCaller)
{
    const ListErrorCase& c = GetParam();
    alice_.factors = {};
    alice_.adaptiveAnswer = adaptiveAnswer("2ndfactor");
    install();
    // Offline is arranged on both sides: the probe endpoint answers 500 and the resolution is
    // called with online set to false.
    if (!c.online) {
        qvtestserver::Answer failing;
        failing.status = 500;
        server_->setEndpointAnswer(Endpoint::Probe, failing);
    }
    auto user = makeAlice();
    // The server was started with alice only, so the renamed user is one it does not know. The
    // rest of the object still describes alice.
    if (c.unknownUser) user->name = "zed";
    std::optional<nc::Exception> raised;
    const auto lines = qvtest::logged([&] {
        try {
            ResolveLoginFlow(user, c.online, false, "", false, false, false, kWindows);
        } catch (const nc::Exception& e) {
            raised = e;
        }
    });
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->getCode(), c.code);
    EXPECT_STREQ(raised->what(), c.message);
    const std::string line = resolvedLine(lines);
    EXPECT_NE(line.find("': error(capabilities) ("), std::string::npos) << line;
    EXPECT_NE(line.find(c.detail), std::string::npos) << line;
}

// An empty list gives 1135 online but 1390 offline, where the message speaks of offline methods
// instead. An unknown user is a failed lookup, not an empty list, and gives 1375.
INSTANTIATE_TEST_SUITE_P(
    Errors, ListErrorTest,
    ::testing::Values(
        ListErrorCase{"EmptyOnline", true, false, 1135,
                      "No two-factor authentication methods found. Please contact your "
                      "administrator for assistance.",
                      "capabilities=none"},
        ListErrorCase{"EmptyOffline", false, false, 1390,
                      "You are attempting to log in while offline (disconnected from the "
                      "network), and offline login methods are not available.\nContact your "
                      "administrator for assistance.",
                      "capabilities=none"},
        ListErrorCase{"UnknownUser", true, true, 1375,
                      "QV_AUTH_STATUS_NOT_FOUND: Could not retrieve user capabilities.",
                      "capabilities=error"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResolutionTest, TheLastGrantReadNamesTheReason)
{
    // The bypass list grants first; the adaptive answer, held until then, grants too and is read
    // last. The list is held until the decision is taken, and no policy check writes meanwhile.
    alice_.adaptiveAnswer = adaptiveAnswer("password");
    // No group or organizational-unit policy is configured, so the bypass list and the adaptive
    // answer are the only possible grants.
    install({{"user_bypass", {"alice"}}});
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Adaptive, qvtest::flow::heldBy(held));
    const auto list = gate();
    server_->setEndpointScript(Endpoint::Factors, qvtest::flow::heldBy(list));
    std::vector<LogLine> lines;
    std::future<LoginFlowStatus> result;
    {
        qvtest::StderrCapture capture;
        // resolve() blocks until the adaptive gate opens, so it needs a thread of its own while
        // this one steers the gates.
        result = std::async(std::launch::async, [&] { return resolve(makeAlice()); });
        // Waiting for both requests first gives the count below its meaning: the two checks still
        // running are then the ones behind the gates.
        ASSERT_TRUE(held->holds(1));
        ASSERT_TRUE(list->holds(1));
        // Only the adaptive and the capabilities checks still run: the grant is in.
        ASSERT_TRUE(qvtest::eventually([] { return runningBackgroundWork() == 2; }));
        held->open();
        // Waiting inside the capture's scope makes sure the resolution's line is written before
        // the text is read. The list gate stays closed, which also proves that the decision does
        // not need the list.
        result.wait();
        lines = qvtest::logLines(capture.text());
    }
    list->open();
    const LoginFlowStatus status = result.get();
    EXPECT_EQ(toString(status), "password-only(adaptive)");
    const std::string line = resolvedLine(lines);
    const auto bypassAt = line.find("user_bypass=bypass");
    const auto adaptiveAt = line.find("adaptive=bypass");
    ASSERT_NE(bypassAt, std::string::npos) << line;
    ASSERT_NE(adaptiveAt, std::string::npos) << line;
    // The log line names the answers in the order they were read, so the bypass grant standing
    // first shows that the reason was replaced by the later one.
    EXPECT_LT(bypassAt, adaptiveAt) << line;
}

TEST_F(ResolutionTest, OfTwoGrantsTheOneReadLastNamesTheReason)
{
    // The group policy and the bypass list both grant while the adaptive answer is held; which of
    // the two is read last depends on the threads, and that one names the reason. Both policy
    // and capabilities checks write to the data store meanwhile.
    alice_.adaptiveAnswer = adaptiveAnswer("2ndfactor");
    // The policy below names the group as ".\Administrators", a local group, so alice is made a
    // member of it on the machine itself.
    qvsim::setLocalGroups("CORP\\alice", {"Administrators"});
    install({{"user_bypass", {"alice"}},
             {"mfa_policies",
              {{"user_groups", {{"policy", "bypass_mfa"}, {"groups", {".\\Administrators"}}}}}}});
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Adaptive, qvtest::flow::heldBy(held));
    std::vector<LogLine> lines;
    std::future<LoginFlowStatus> result;
    {
        qvtest::StderrCapture capture;
        result = std::async(std::launch::async, [&] { return resolve(makeAlice()); });
        ASSERT_TRUE(held->holds(1));
        // Both grants are in once only the adaptive check is left (the list is read by then too).
        ASSERT_TRUE(qvtest::eventually([] { return runningBackgroundWork() == 1; }));
        held->open();
        result.wait();
        lines = qvtest::logLines(capture.text());
    }
    const LoginFlowStatus status = result.get();
    const std::string line = resolvedLine(lines);
    const auto bypassAt = line.find("user_bypass=bypass");
    const auto groupAt = line.find("group_policy=bypass");
    ASSERT_NE(bypassAt, std::string::npos) << line;
    ASSERT_NE(groupAt, std::string::npos) << line;
    // The adaptive answer is read last but is no grant, so it must not take over the reason.
    EXPECT_NE(line.find("adaptive=2fa_required"), std::string::npos) << line;
    // The expectation is derived from the line itself: if user_bypass stands before group_policy,
    // the group policy was read last and names the reason, otherwise the bypass list does. A fixed
    // expectation would fail depending on thread timing.
    EXPECT_EQ(toString(status),
              bypassAt < groupAt ? "password-only(group_policy)" : "password-only(user_bypass)")
        << line;
}

// ---- The log line -------------------------------------------------------------------------

TEST_F(ResolutionTest, TheLineTimesTheResolutionOnTheSteadyClock)
{
    // From here on the steady clock moves only when the test advances it, so the measured duration
    // is exact.
    qvsim::setSteadyClock(1'000 * qvtest::SECOND);
    alice_.adaptiveAnswer = adaptiveAnswer("2ndfactor");
    install({{"access_level", 3}});
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Adaptive, qvtest::flow::heldBy(held));
    std::vector<LogLine> lines;
    {
        qvtest::StderrCapture capture;
        auto result = std::async(std::launch::async, [&] { return resolve(makeAlice()); });
        ASSERT_TRUE(held->holds(1));
        // The fast checks have answered when only the adaptive check still runs.
        ASSERT_TRUE(qvtest::eventually([] { return runningBackgroundWork() == 1; }));
        // 1500 * 1,000,000 ns is 1.5 seconds, logged as 1500ms. The step is taken after the fast
        // checks have finished and before the adaptive answer is let go, so it falls entirely
        // inside the resolution.
        qvsim::advanceSteadyClock(1500 * 1'000'000LL);
        held->open();
        EXPECT_EQ(toString(result.get()), "password-only(access_level)");
        lines = qvtest::logLines(capture.text());
    }
    // The whole line is compared, including the order of the answers, which the wait above has
    // fixed: access_level was in before adaptive could be.
    EXPECT_TRUE(contains(qvtest::unindented(lines),
                         {"INFO", "Login flow resolved for 'alice': password-only(access_level) "
                                  "(access_level=bypass, adaptive=2fa_required) in 1500ms"}));
}

// With the adaptive answer held, the check already started is sure to be running when the third
// start fails. The error must reach the caller without stopping that check.
TEST_F(ResolutionTest, ACheckThatCannotStartFailsTheResolutionAndNothingElse)
{
    qvsim::setSteadyClock(1'000 * qvtest::SECOND);
    alice_.adaptiveAnswer = adaptiveAnswer("2ndfactor");
    install();
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Adaptive, qvtest::flow::heldBy(held));
    nc::LoginFlow::seams::failNextStart(2);  // adaptive and fast checks start, the third fails

    std::optional<std::system_error> raised;
    const auto lines = qvtest::unindented(qvtest::logged([&] {
        try {
            resolve(makeAlice());
        } catch (const std::system_error& e) {
            raised = e;
        }
    }));
    ASSERT_TRUE(raised.has_value());
    // The code std::thread itself uses when the system cannot create a thread.
    EXPECT_EQ(raised->code(), std::errc::resource_unavailable_try_again);
    // No check's answer appears in the line, and the held clock makes the duration 0ms.
    EXPECT_TRUE(contains(lines, {"INFO", "Login flow resolved for 'alice': error(uncaught) in 0ms"}));
    // The adaptive check started before the failure still runs to its end on its own.
    EXPECT_GE(runningBackgroundWork(), 1);
    // Once released, the orphaned check has to finish and give up its place in the count; a single
    // adaptive request shows that it was not started again.
    held->open();
    EXPECT_TRUE(qvtest::eventually([] { return runningBackgroundWork() == 0; }));
    EXPECT_EQ(requestsTo(Endpoint::Adaptive), 1U);
}

TEST_F(ResolutionTest, ARaisingResolutionStillWritesItsLine)
{
    alice_.factors = {};
    alice_.adaptiveAnswer = adaptiveAnswer("2ndfactor");
    install();
    const auto lines = qvtest::unindented(qvtest::logged([&] {
        // Expecting the throw inside the lambda lets the captured lines be returned even though
        // the resolution raises.
        EXPECT_THROW(resolve(makeAlice()), nc::Exception);
    }));
    bool found = false;
    // Only the start is compared, since the details in the brackets and the duration may vary.
    for (const auto& line : lines)
        found = found || line.text.rfind("Login flow resolved for 'alice': error(capabilities) (", 0) == 0;
    EXPECT_TRUE(found);
}

// ---- Slow checks --------------------------------------------------------------------------

TEST_F(ResolutionTest, AnEarlyDecisionDoesNotWaitForTheList)
{
    alice_.adaptiveAnswer = adaptiveAnswer("2ndfactor");
    install({{"user_bypass", {"alice"}}});
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Factors, qvtest::flow::heldBy(held));
    auto result = std::async(std::launch::async, [&] { return resolve(makeAlice()); });
    ASSERT_TRUE(held->holds(1));
    // get() returning at all is the point here: the gate is still closed, so a resolution that
    // waited for the list would hang.
    EXPECT_EQ(toString(result.get()), "password-only(user_bypass)");  // the list is still held
    EXPECT_GT(runningBackgroundWork(), 0);

    held->open();
    // The store is read only after the last check has ended. Finding both factors there shows that
    // the list was still saved although the decision had long been made.
    ASSERT_TRUE(qvtest::eventually([] { return runningBackgroundWork() == 0; }));
    nc::DataStore store;
    EXPECT_EQ(nc::CapabilitiesTable(store, "alice").GetCapabilitiesList("").size(), 2U);
}

TEST_F(ResolutionTest, TheChecksRunAtTheSameTime)
{
    alice_.adaptiveAnswer = adaptiveAnswer("2ndfactor");
    install();
    // Neither answer comes before both requests have arrived.
    const auto both = gate();
    server_->setEndpointScript(Endpoint::Adaptive, qvtest::flow::heldBy(both));
    server_->setEndpointScript(Endpoint::Factors, qvtest::flow::heldBy(both));
    auto result = std::async(std::launch::async, [&] { return resolve(makeAlice()); });
    ASSERT_TRUE(both->holds(2));
    both->open();
    EXPECT_EQ(toString(result.get()), "ask-for-2fa");
}

}  // namespace
