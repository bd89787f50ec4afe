// The second-factor list of a logon attempt against the test identity server on loopback, on real
// data-store files in the test's machine root: online and offline sources, the save, the seed
// rule, the HOTP counter reconciliation and the platform getters. Every test runs in a process of
// its own (the environment is built once per process).
#include "loginflow/login_capabilities.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "oath/oath.h"
#include "runtime/exceptions.h"
#include "storage/master_key.h"
#include "tests/loginflow/identity_server_machine.h"
#include "tests/storage/raw_connection.h"
#include "tests/support/expect_throws.h"

namespace {

namespace lc = nc::LoginCapabilities;
using json = nlohmann::json;
using qvtest::factor;
using qvtest::LogLine;
using qvtest::storedMethod;
using qvtestidp::Endpoint;
using Ids = std::vector<std::string>;

// Runs the capability getters against a scripted identity server and then compares three things:
// the list handed back, the list saved in the data store, and the log lines or requests left
// behind. A test first calls start() to bring up server and configuration, then seeds the data
// store, then makes the call under test. Keeping the returned and the saved list apart matters
// throughout, because seed caching and the platform getters narrow the first and leave the second
// whole. Derived fixtures add an offline source or case parameters.
class LoginCapabilitiesTest : public qvtest::IdentityServerMachineTest {
protected:
    // The factors answer of the server, scripted: these factor objects and the cloud flag.
    void answerFactors(const std::vector<std::string>& factors, bool cloudComponentError)
    {
        // Scripting the raw answer is how a test raises the cloud flag, and it replaces whatever
        // factors the user configuration given to start() would have listed.
        json body{{"status", "found"}, {"message", ""}, {"factors", json::array()},
                  {"cloud_component_error", cloudComponentError}};
        // The texts are parsed before they are appended, so the array holds JSON objects.
        // Appending the strings themselves would send quoted text in place of factors.
        for (const std::string& text : factors) body["factors"].push_back(json::parse(text));
        server_->setEndpointAnswer(Endpoint::Factors, qvtestidp::jsonAnswer(200, body.dump()));
    }

    // Log lines of the last captured call, stripped of their trace indentation so that a match
    // does not depend on how deeply the line was nested.
    std::vector<LogLine> lines_;
};

// ---- Online, cloud flag clear -------------------------------------------------------------------

TEST_F(LoginCapabilitiesTest, TheServersListIsReturnedAndSavedWholeAndDroppedMethodsLoseTheirSeed)
{
    qvtestidp::UserConfig alice;
    // The display names start with A and B on purpose: the returned list comes ordered by display
    // name, so the leading letters fix the order that the expectations spell out.
    alice.factors = {factor("s1", "sms", "A 5551234567"), factor("p1", "push", "B phone")};
    start(alice);
    // A method the server no longer lists, with its seed cached on the machine.
    storeCapabilities("alice", {storedMethod("o9", "oath", "Old token", "totp")});
    // The seed is cached under o9, which the server's answer lacks. The save replaces the stored
    // list with s1 and p1, and the seed has to go together with its method.
    storeSeed("o9", "totp", 30);

    std::vector<nc::Capability> result;
    lines_ = qvtest::unindented(
        qvtest::logged([&] { result = lc::GetAllCapabilities(*alice_); }));

    EXPECT_EQ(summary(result), (Ids{"s1:sms", "p1:push"}));
    EXPECT_EQ(storedCapabilities("alice"), (Ids{"s1:sms", "p1:push"}));
    EXPECT_FALSE(cachedSeed("o9").has_value());
    EXPECT_TRUE(hasLine(lines_, "DEBUG", "There are 2 online capabilities available"));
    EXPECT_EQ(requestsTo(Endpoint::Factors).size(), 1u);
}

// The seed rule, with store_seeds on and off: which list comes back, what is saved, what is said.
struct SeedRuleCase {
    const char* name;
    // Written into the configuration as store_seeds. When it is off, the list is not narrowed,
    // whatever methods the user has.
    bool storeSeeds;
    bool seedCached;  // a seed of alice's stored "oath" method t1
    std::vector<std::string> factors;
    // Expected result as "id:type" entries. The expected saved list has no field of its own, since
    // the test derives it from the factors.
    Ids returned;
    LogLine line;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case by name on a
// failure. Without it the report would show the raw bytes of the struct.
void PrintTo(const SeedRuleCase& c, std::ostream* os) { *os << c.name; }

class SeedRuleTest : public LoginCapabilitiesTest,
                     public ::testing::WithParamInterface<SeedRuleCase> {};

// With t1 (oath) and s1 (sms) listed and no seed cached, the caller gets t1 alone, so that the
// user is led to the method that brings a seed. Both are still saved, so a later lookup that finds
// a seed can offer s1 again.
TEST_P(SeedRuleTest, TheReturnedListFollowsTheCachedSeedsWhileTheSavedListIsWhole)
{
    const SeedRuleCase& c = GetParam();
    qvtestidp::UserConfig alice;
    alice.factors = c.factors;
    // The flag goes into the configuration before the data store is touched, because the
    // environment acts on it once, when it is built.
    start(alice, {{"store_seeds", c.storeSeeds}});
    if (c.seedCached) {
        // Kept across the environment's start (it purges seeds only with store_seeds off).
        storeCapabilities("alice", {storedMethod("t1", "oath", "A app", "totp")});
        storeSeed("t1", "totp", 30);
    }

    std::pair<bool, std::vector<nc::Capability>> online;
    lines_ = qvtest::unindented(
        qvtest::logged([&] { online = lc::GetOnlineCapabilities(*alice_); }));

    // The first half of the pair stays false here, where the server reports no cloud error.
    EXPECT_FALSE(online.first);
    EXPECT_EQ(summary(online.second), c.returned);
    Ids listed;
    // The expected saved list is rebuilt from the factor texts in server order and not from
    // c.returned, so a narrowed list that got saved would show up as a difference.
    for (const std::string& text : c.factors) {
        const json object = json::parse(text);
        listed.push_back(object["id"].get<std::string>() + ":" + object["type"].get<std::string>());
    }
    EXPECT_EQ(storedCapabilities("alice"), listed);
    EXPECT_TRUE(hasLine(lines_, c.line.level, c.line.text)) << c.line;
}

// The four cases walk the branches of the rule: oath without a seed narrows the list to oath,
// while a cached seed, a list without oath, or caching switched off leaves it whole. The case name
// becomes part of the test name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeedRuleTest,
    ::testing::Values(
        SeedRuleCase{"NoSeedOathAndSms", true, false,
                     {factor("t1", "oath", "A app", "totp"), factor("s1", "sms", "B 5551234567")},
                     {"t1:oath"},
                     {"DEBUG", "No OATH seeds cached and user has OATH-based methods available, "
                               "user alice must use one of them"}},
        SeedRuleCase{"SeedCached", true, true,
                     {factor("t1", "oath", "A app", "totp"), factor("s1", "sms", "B 5551234567")},
                     {"t1:oath", "s1:sms"},
                     {"DEBUG", "User alice has cached seeds."}},
        SeedRuleCase{"NoSeedNoOath", true, false,
                     {factor("s1", "sms", "B 5551234567"), factor("p1", "push", "C phone")},
                     {"s1:sms", "p1:push"},
                     {"DEBUG", "User alice does not have any cached seed but none of the second "
                               "factors registered are OATH-based. User can use any available "
                               "second factor method."}},
        SeedRuleCase{"SeedCachingOff", false, false,
                     {factor("t1", "oath", "A app", "totp"), factor("s1", "sms", "B 5551234567")},
                     {"t1:oath", "s1:sms"},
                     {"WARN", "Seeds cache is disabled by configuration. User can use any "
                              "available second factor method."}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Offline ------------------------------------------------------------------------------------

// Stored for alice: o1 (oath, seeded), o2 (oath, no seed), s1 (sms), o3 (oath, seeded); and bob's
// seeded method b1, which is not hers.
class OfflineCapabilitiesTest : public LoginCapabilitiesTest {
protected:
    // Gives each reason for leaving a method out its own entry: o2 has no seed, s1 is not oath,
    // and b1 belongs to another user. That leaves o1 and o3. It is called after start(), once the
    // configuration is in place.
    void storeOfflineSource()
    {
        storeCapabilities("alice", {storedMethod("o1", "oath", "Token 1", "totp"),
                                    storedMethod("o2", "oath", "Token 2", "hotp"),
                                    storedMethod("s1", "sms", "5551234567"),
                                    storedMethod("o3", "oath", "Token 3", "hotp")});
        storeCapabilities("bob", {storedMethod("b1", "oath", "Bob's token", "totp")});
        // The seed of o3 is written before that of o1, so the expected order o1, o3 must come from
        // the stored methods and not from the order in which seeds were cached.
        storeSeed("o3", "hotp", 4);
        storeSeed("o1", "totp", 30);
        storeSeed("b1", "totp", 30);
        stored_ = storedCapabilities("alice");
    }
    // Alice's stored list right after it was written. Comparing against it later shows that a
    // lookup saved nothing.
    Ids stored_;
};

TEST_F(OfflineCapabilitiesTest, OfflineTheListIsTheStoredOathMethodsWithACachedSeed)
{
    qvtestidp::UserConfig alice;
    // The server would list only s1, a method the offline list must not contain, so an answer
    // taken from the wrong source is easy to tell.
    alice.factors = {factor("s1", "sms", "5551234567")};
    start(alice);
    storeOfflineSource();
    // Only the online probe is made to fail. The getter then has to choose the stored methods
    // before it asks for factors, which the empty request list below confirms.
    probeFails();

    std::vector<nc::Capability> result;
    lines_ = qvtest::unindented(
        qvtest::logged([&] { result = lc::GetAllCapabilities(*alice_); }));

    EXPECT_EQ(summary(result), (Ids{"o1:oath", "o3:oath"}));
    EXPECT_TRUE(requestsTo(Endpoint::Factors).empty());
    EXPECT_EQ(storedCapabilities("alice"), stored_);
    EXPECT_TRUE(hasLine(lines_, "DEBUG", "There are 2 offline capabilities available"));
    // The same list straight from the offline source.
    EXPECT_EQ(summary(lc::GetOfflineCapabilities(*alice_)), (Ids{"o1:oath", "o3:oath"}));
}

TEST_F(OfflineCapabilitiesTest, AServerThatIsUnavailableCountsAsOffline)
{
    qvtestidp::UserConfig alice;
    alice.factors = {factor("s1", "sms", "5551234567")};
    start(alice);
    storeOfflineSource();
    // Unlike a failed probe, this server is reachable and answers the factors request, but with
    // "unavailable". The fallback therefore happens after the request, not in place of it.
    server_->setEndpointAnswer(
        Endpoint::Factors,
        qvtestidp::jsonAnswer(503, R"({"status":"unavailable","message":"maintenance"})"));

    std::vector<nc::Capability> result;
    lines_ = qvtest::unindented(
        qvtest::logged([&] { result = lc::GetAllCapabilities(*alice_); }));

    EXPECT_EQ(summary(result), (Ids{"o1:oath", "o3:oath"}));
    EXPECT_TRUE(hasLine(lines_, "WARN", "IDP services unavailable considering offline login..."));
    // Exactly one request: the server was asked, and the 503 was not followed by a retry.
    EXPECT_EQ(requestsTo(Endpoint::Factors).size(), 1u);
    EXPECT_EQ(storedCapabilities("alice"), stored_);
}

TEST_F(OfflineCapabilitiesTest, AnyOtherFailureOfTheServerIsRaised)
{
    // The server knows no alice: 404 "User not found".
    qvtestidp::ServerConfig config;
    // A configuration without users, so the factors request for alice ends in "not found" while
    // the server itself is up.
    config.urlPath = "/R";
    config.apiSecrets = {{"id1", "0a1B"}};
    config.userAgentProduct = kProduct;
    startWith(config);
    storeOfflineSource();

    // A usable offline list is in the store, yet it must not be used: only an offline or
    // unavailable server leads to the fallback. A refusal about the user is raised, both here and
    // through the platform getter below.
    qvtest::expectThrows<nc::WrappedException>(
        [&] { lc::GetAllCapabilities(*alice_); },
        "QV_AUTH_STATUS_NOT_FOUND: Could not retrieve user capabilities.", 1375);
    qvtest::expectThrows<nc::WrappedException>(
        [&] { lc::GetWindowsCapabilities(*alice_); },
        "QV_AUTH_STATUS_NOT_FOUND: Could not retrieve user capabilities.", 1375);
    EXPECT_EQ(storedCapabilities("alice"), stored_);
}

// ---- Cloud component error ----------------------------------------------------------------------

TEST_F(OfflineCapabilitiesTest, ACloudErrorAddsTheOfflineMethodsTheOnlineListLacksAndSavesNothing)
{
    // The user configuration is left empty because answerFactors() scripts the whole answer
    // further down.
    start({});
    storeOfflineSource();
    // o3 is listed online too: it comes once, where the server put it.
    answerFactors({factor("s2", "sms", "A 5550001111"), factor("o3", "oath", "B token", "hotp")},
                  true);

    std::vector<nc::Capability> result;
    lines_ = qvtest::unindented(
        qvtest::logged([&] { result = lc::GetAllCapabilities(*alice_); }));

    // The online entries s2 and o3 come first. Of the offline pair o1 and o3, only o1 is new by
    // id, so it alone is appended and the total logged is 3.
    EXPECT_EQ(summary(result), (Ids{"s2:sms", "o3:oath", "o1:oath"}));
    // An answer given under a cloud error may be incomplete. Saving it would drop o1 from the
    // store along with the seed that offline logon depends on.
    EXPECT_EQ(storedCapabilities("alice"), stored_);
    EXPECT_TRUE(hasLine(lines_, "WARN",
                        "There was an error on the cloud components of IDP when getting the list "
                        "of second factors, user can still login with other factors if they are "
                        "available"));
    EXPECT_TRUE(hasLine(lines_, "DEBUG",
                        "Cloud component error on IDP, including offline capabilities"));
    EXPECT_TRUE(hasLine(lines_, "DEBUG", "There are 3 capabilities available"));
}

TEST_F(OfflineCapabilitiesTest, ACloudErrorWithAnEmptyOnlineListGivesTheOfflineListAlone)
{
    start({});
    storeOfflineSource();
    // With nothing online there is nothing to merge, so the outcome is reported as a plain offline
    // list. The merge message must be absent, which the last check verifies.
    answerFactors({}, true);

    std::vector<nc::Capability> result;
    lines_ = qvtest::unindented(
        qvtest::logged([&] { result = lc::GetAllCapabilities(*alice_); }));

    EXPECT_EQ(summary(result), (Ids{"o1:oath", "o3:oath"}));
    EXPECT_EQ(storedCapabilities("alice"), stored_);
    EXPECT_TRUE(hasLine(lines_, "DEBUG", "There are 2 offline capabilities available"));
    EXPECT_FALSE(hasLine(lines_, "DEBUG",
                         "Cloud component error on IDP, including offline capabilities"));
}

// ---- HOTP counters ------------------------------------------------------------------------------

struct CounterCase {
    const char* name;
    std::int64_t server;      // the counter the server lists for h1 (and holds for its seed)
    std::int64_t cache;       // the cached counter
    const char* seedType;     // of the cached seed
    const char* seedOf;       // the capability id the cached seed belongs to
    // Counter the server must hold for h1 afterwards. It differs from the starting value only when
    // the cache was ahead and was reported.
    std::int64_t serverAfter;
    // Expected interval_counter of the cached seed. For a timed seed the same field holds its
    // interval, so it must not be raised to a server counter.
    std::int64_t cacheAfter;
    bool reported;            // one POST /hotpcounter
    // The server reports a cloud error, so that the stored methods stay (the seed of a method it
    // does not list would go with the save otherwise) and come after the online ones.
    bool cloudError = false;
    // Ids expected from the getter. The default suits a server list without additions; the cloud
    // error case overrides it because z9 joins from the store.
    Ids returned = {"h1:oath", "x1:oath"};
};

void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.name; }

class HotpCounterTest : public LoginCapabilitiesTest,
                        public ::testing::WithParamInterface<CounterCase> {};

// Server at 10 and cache at 12: the cache value is reported and both end at 12. Server at 15 and
// cache at 12: the cache is raised to 15 and nothing is sent. Equal counters cause no traffic.
TEST_P(HotpCounterTest, TheHigherCounterWins)
{
    const CounterCase& c = GetParam();
    qvtestidp::UserConfig alice;
    // Both factors carry the same counter, but only h1 has a seed on the server, and no case
    // caches one for x1. This checks that a listed hotp method without a cached seed is passed
    // over.
    alice.factors = {factor("h1", "oath", "A token", "hotp", c.server),
                     factor("x1", "oath", "B token", "hotp", c.server)};
    qvtestidp::OathSeed seed;
    seed.key = kSeed;
    seed.tokenType = "hotp";
    seed.counter = c.server;
    // Gives the server its own copy of the seed and counter, which is what oathCounter() reads
    // back at the end.
    alice.oath["h1"] = seed;
    start(alice);
    storeCapabilities("alice", {storedMethod("h1", "oath", "A token", "hotp"),
                                storedMethod("x1", "oath", "B token", "hotp"),
                                storedMethod("z9", "oath", "Z token", "hotp")});
    storeSeed(c.seedOf, c.seedType, c.cache);
    if (c.cloudError)
        answerFactors({factor("h1", "oath", "A token", "hotp", c.server),
                       factor("x1", "oath", "B token", "hotp", c.server)},
                      true);

    std::vector<nc::Capability> result = lc::GetWindowsCapabilities(*alice_);

    EXPECT_EQ(summary(result), c.returned);
    const auto reports = requestsTo(Endpoint::HotpCounter);
    if (c.reported) {
        // Asserted rather than expected, because the next line indexes the first report.
        ASSERT_EQ(reports.size(), 1u);
        const json body = json::parse(reports[0].request.body);
        EXPECT_EQ(body["counter"], c.cache);
        EXPECT_EQ(body["factor_id"], "h1");
        EXPECT_EQ(body["user_id"], "alice");
        nc::SecureBuffer before;
        nc::SecureBuffer last;
        // The report carries the two codes just below the reported counter. For a cache at 12
        // these are the codes for 10 and 11, with the older one first in the token array.
        ASSERT_EQ(nc::oath::GenerateOTP(kSeed, 6, c.cache - 2, &before), 0);
        ASSERT_EQ(nc::oath::GenerateOTP(kSeed, 6, c.cache - 1, &last), 0);
        EXPECT_EQ(body["token"], (json{std::string(before.view()), std::string(last.view())}));
        EXPECT_EQ(reports[0].status, 200);
    } else {
        EXPECT_TRUE(reports.empty());
    }
    EXPECT_EQ(server_->oathCounter("alice", "h1"), c.serverAfter);
    const auto cached = cachedSeed(c.seedOf);
    // Must hold before the dereference below, and also shows that the lookup did not drop the
    // seed.
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->interval_counter, c.cacheAfter);
}

// TimedSeed has 30 against 10, which would look like a cache that is ahead if the seed type were
// ignored. SeedOfAMethodNotListed caches 12 for z9, which must not be reported for h1 although h1
// stands at 10.
INSTANTIATE_TEST_SUITE_P(
    Cases, HotpCounterTest,
    ::testing::Values(CounterCase{"CacheAhead", 10, 12, "hotp", "h1", 12, 12, true},
                      CounterCase{"ServerAhead", 15, 12, "hotp", "h1", 15, 15, false},
                      CounterCase{"Equal", 12, 12, "hotp", "h1", 12, 12, false},
                      CounterCase{"TimedSeed", 10, 30, "totp", "h1", 10, 30, false},
                      CounterCase{"SeedOfAMethodNotListed", 10, 12, "hotp", "z9", 10, 12, false, true,
                                  {"h1:oath", "x1:oath", "z9:oath"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoginCapabilitiesTest, ARefusedCounterReportIsLoggedAndTheListStillServes)
{
    qvtestidp::UserConfig alice;
    alice.factors = {factor("h1", "oath", "A token", "hotp", 10), factor("s1", "sms", "B 5551234567")};
    start(alice);
    storeCapabilities("alice", {storedMethod("h1", "oath", "A token", "hotp"),
                                storedMethod("s9", "sms", "5559999999")});
    // The cache is at 12 and the server lists 10, so the getter must try to report, and the
    // scripted 400 refuses it.
    storeSeed("h1", "hotp", 12);
    server_->setEndpointAnswer(
        Endpoint::HotpCounter,
        qvtestidp::jsonAnswer(400, R"({"status":"invalid","message":"refused"})"));

    std::vector<nc::Capability> result;
    lines_ = qvtest::unindented(
        qvtest::logged([&] { result = lc::GetWindowsCapabilities(*alice_); }));

    EXPECT_TRUE(hasLine(lines_, "ERROR",
                        "Couldn't sync HOTP counters: QV_AUTH_STATUS_INVALID: Sync hotp id 'h1' "
                        "counter to server (error=1376)"));
    EXPECT_EQ(summary(result), (Ids{"h1:oath", "s1:sms"}));
    // s9 is gone from the store, so the save went through although the counter report failed. A
    // refused report costs only the synchronisation, not the logon.
    EXPECT_EQ(storedCapabilities("alice"), (Ids{"h1:oath", "s1:sms"}));
    EXPECT_EQ(requestsTo(Endpoint::HotpCounter).size(), 1u);
    EXPECT_EQ(cachedSeed("h1")->interval_counter, 12);
}

TEST_F(LoginCapabilitiesTest, AHigherServerCounterThatCannotBeStoredFailsTheWholeRetrieval)
{
    qvtestidp::UserConfig alice;
    alice.factors = {factor("h1", "oath", "A token", "hotp", 15)};
    start(alice);
    storeCapabilities("alice", {storedMethod("h1", "oath", "A token", "hotp")});
    // Server 15 against cache 12 calls for a write to the local store, the direction that needs
    // the lock taken below.
    storeSeed("h1", "hotp", 12);
    // The cloud flag keeps the list from being saved first; another connection holds the write
    // lock for longer than the busy wait.
    answerFactors({factor("h1", "oath", "A token", "hotp", 15)}, true);
    // Builds the environment while the store is still free, so that its start-up work does not
    // meet the lock and the failure can only come from the counter.
    nc::getEnvironment();
    qvtest::RawConnection other(appFile(".qvdata"), qvtest::keyedSetup(nc::getMasterKey()));
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write, while
    // other connections can still read.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE;"), 0);

    // Unlike a refused report, a failed local write is raised: the caller gets no list at all when
    // the cached counter is known to be behind.
    qvtest::expectThrows<nc::DataStoreException>(
        [&] { lc::GetAllCapabilities(*alice_); },
        "DataStoreException: Sync hotp id 'h1' counter to datastore", 1137);

    ASSERT_EQ(other.exec("COMMIT;"), 0);
    EXPECT_EQ(cachedSeed("h1")->interval_counter, 12);
}

// ---- Platform getters and the seed test ---------------------------------------------------------

TEST_F(LoginCapabilitiesTest, AnUnknownTypeIsSavedButOfferedByNoGetterAndOnlyWindowsOffersFido2)
{
    qvtestidp::UserConfig alice;
    alice.factors = {factor("s1", "sms", "A 5551234567"), factor("u1", "u2f", "B key"),
                     factor("f1", "fido2", "C key"), factor("t1", "oath", "D app", "totp")};
    // Seed caching is off because t1 is an oath method without a cached seed. With caching on,
    // each list would shrink to t1 and show nothing about the platform filters.
    start(alice, {{"store_seeds", false}});

    using Getter = std::function<std::vector<nc::Capability>(const nc::User&)>;
    const std::vector<std::pair<const char*, Getter>> getters = {
        {"Windows", lc::GetWindowsCapabilities},
        {"Mac", lc::GetMacCapabilities},
        {"PAM", lc::GetPAMCapabilities},
        {"PAM remote", lc::GetPAMRemoteCapabilities},
    };
    for (const auto& [name, getter] : getters) {
        const Ids offered = summary(getter(*alice_));
        // u1 is missing on each platform, and the fido2 entry appears for Windows alone.
        if (std::string(name) == "Windows")
            EXPECT_EQ(offered, (Ids{"fido2:fido2", "s1:sms", "t1:oath"})) << name;
        else
            EXPECT_EQ(offered, (Ids{"s1:sms", "t1:oath"})) << name;
    }
    // The whole list is what the server listed (the fido2 factor stands for its method as such,
    // without a display value, so it sorts first).
    EXPECT_EQ(summary(lc::GetAllCapabilities(*alice_)),
              (Ids{"fido2:fido2", "s1:sms", "u1:u2f", "t1:oath"}));
    EXPECT_EQ(storedCapabilities("alice"), (Ids{"fido2:fido2", "s1:sms", "u1:u2f", "t1:oath"}));
    // The braces make an empty std::function, which throws when it is called. A filter is
    // therefore required, and an empty one does not mean "accept everything".
    EXPECT_THROW(lc::GetFilteredCapabilities(*alice_, {}), std::bad_function_call);
}

TEST_F(LoginCapabilitiesTest, TheGetterLeavesTwoSecurityQuestions)
{
    qvtestidp::UserConfig alice;
    // Three security questions and one other method: the getter keeps two questions and must leave
    // s1 alone.
    alice.factors = {factor("q1", "kbq", "A question"), factor("q2", "kbq", "B question"),
                     factor("q3", "kbq", "C question"), factor("s1", "sms", "D 5551234567")};
    start(alice);

    const Ids offered = summary(lc::GetWindowsCapabilities(*alice_));
    // The draw of the held system time (as the draw's own test shows for three questions).
    EXPECT_EQ(offered, (Ids{"q1:kbq", "q3:kbq", "s1:sms"}));
    // All four stay saved, so the draw narrows only what is offered and a later one can still pick
    // q2.
    EXPECT_EQ(storedCapabilities("alice").size(), 4u);
}

TEST_F(LoginCapabilitiesTest, ASeedMustBeCachedFirstOnlyWithOathMethodsAndNoSeedForTheName)
{
    start({});
    const std::vector<nc::Capability> withOath = {storedMethod("s1", "sms", "5551234567"),
                                                  storedMethod("t1", "oath", "App", "totp")};
    const std::vector<nc::Capability> withoutOath = {storedMethod("s1", "sms", "5551234567"),
                                                     storedMethod("p1", "push", "Phone")};
    EXPECT_TRUE(lc::mustCacheSeedFirst("alice", withOath));
    // Without an oath method there is nothing that could bring a seed, so demanding one would lock
    // the user out. An empty list is treated the same way.
    EXPECT_FALSE(lc::mustCacheSeedFirst("alice", withoutOath));
    EXPECT_FALSE(lc::mustCacheSeedFirst("alice", {}));

    // Another user's seed does not count; one of alice's (by a name in any case) does.
    storeCapabilities("bob", {storedMethod("b1", "oath", "Bob's app", "totp")});
    storeSeed("b1", "totp", 30);
    // Bob's seed is in the same store by now, so the answer must depend on the owner of the seed
    // and not on whether the store holds one.
    EXPECT_TRUE(lc::mustCacheSeedFirst("alice", withOath));
    storeCapabilities("alice", {storedMethod("t1", "oath", "App", "totp")});
    storeSeed("t1", "totp", 30);
    EXPECT_FALSE(lc::mustCacheSeedFirst("alice", withOath));
    EXPECT_FALSE(lc::mustCacheSeedFirst("ALICE", withOath));
}

TEST_F(LoginCapabilitiesTest, NoSeedNeedsCachingFirstWhenSeedsAreNotKept)
{
    // The list holds an oath method and no seed is cached, which would otherwise give true. The
    // configuration flag alone turns the answer to false.
    start({}, {{"store_seeds", false}});
    EXPECT_FALSE(lc::mustCacheSeedFirst(
        "alice", {storedMethod("t1", "oath", "App", "totp"), storedMethod("s1", "sms", "555")}));
}

}  // namespace
