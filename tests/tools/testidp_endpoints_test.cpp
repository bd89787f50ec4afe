// The test identity server's endpoints over real TLS connections, with signed requests: factor
// lists, passcode delivery and validation, push and link requests with their approval scripts and
// the node cookie, throttle resets, OATH passcodes against the RFC 4226 and 6238 vectors and their
// windows, each accepted once, seeds, HOTP counter synchronisation, YubiKey, security answers, PINs, the adaptive
// verdict, FIDO2 assertions (ES256 signature, challenge, origin, flags and counter checked), login
// results, and answers scripted by tests.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "oath/oath.h"
#include "runtime/secure_buffer.h"
#include "tests/support/fido_signing.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/testidp_fixture.h"
#include "tools/testidp/config_file.h"

namespace {

using namespace std::chrono_literals;
using qvtest::IdpClient;
using qvtest::IdpReply;
using qvtestidp::Endpoint;
using qvtestidp::Exchange;
using qvtestidp::ServerConfig;
using qvtestserver::Answer;
using Json = nlohmann::json;

// RFC 4226 and 6238: the ASCII key "12345678901234567890".
constexpr char kRfcSeed[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Computes the passcode of one counter of the seed above; 0 is the generator's success. Six digits
// suit hotp1 and the TOTP factors that tests reconfigure, while the eight-digit codes of oath1 are
// written out as literals. A TOTP code comes from the same function, with the time divided by 30
// as the counter.
std::string hotp(std::uint64_t counter, int digits = 6)
{
    nc::SecureBuffer code;
    EXPECT_EQ(nc::oath::GenerateOTP(kRfcSeed, digits, counter, &code), 0);
    return std::string(code.view());
}

// With exceptions turned off, a body that is not JSON becomes a discarded value, so a comparison
// in expectStatus fails and prints the body instead of ending the test with a parse error.
Json parsed(const IdpReply& reply)
{
    return Json::parse(reply.body, nullptr, false);
}

// The users that the tests in this file share. Tests rely on the details: alice has a factor of
// most kinds, bob has a fixed passcode, an account state and a verdict of his own but no PIN and
// no FIDO2 credential, and the last two ids need percent-encoding in a path.
ServerConfig endpointsConfig()
{
    ServerConfig config = qvtest::baseServerConfig();
    // The passcode tests move the simulated clock between 59 seconds after the start of 1970 and a
    // time centuries ahead, so the requests must not be judged by their age.
    config.checkFreshness = false;
    qvtestidp::UserConfig& alice = config.users["alice"];
    // The first id is a JSON number and the others are texts. The list must hand them out
    // unchanged, although a request has to name the first one as the text "7".
    alice.factors = {
        R"({"id":7,"value":"+15551234567","capabilities":["call","sms"]})",
        R"({"id":"push1","value":"Phone","type":"push_accept"})",
        R"({"id":"oath1","value":"App","type":"oath"})",
    };
    alice.password = "Passw0rd";
    // One word is used up by each poll that finds the reference, and the last word repeats:
    // PENDING, PENDING, ACCEPTED, ACCEPTED and so on.
    alice.approvalScript = {"PENDING", "PENDING", "ACCEPTED"};
    // The values are seed, kind, interval in seconds, counter, offset and number of digits, as the
    // seed answers below show. For TOTP an offset of 0 admits the current time step alone.
    alice.oath["oath1"] = {kRfcSeed, "totp", 30, 0, 0, 8};
    // Here the offset 3 is the number of counters looked at beyond the stored one, which starts at
    // 0. This factor is absent from alice's factor list, yet its passcodes are accepted.
    alice.oath["hotp1"] = {kRfcSeed, "hotp", 30, 0, 3, 6};
    alice.pin = "2468";
    alice.kba = {{"q1", "Blue"}};
    alice.yubikeyCodes = {"cccjgjgkhcbbirdrfdnlnghhfgrtnnlgedjlftrbdeut"};
    // The empty second value means that no public key is known: begin offers the credential, but
    // an assertion for it is refused.
    alice.fido = {{"ab+/cQ==", ""}};
    qvtestidp::UserConfig& bob = config.users["bob"];
    bob.factors = {R"({"id":"push2","value":"Phone","type":"push_accept"})"};
    bob.passcode = "246810";
    bob.password = "pw";
    // Given in place of the seed when bob's password and passcode are right.
    bob.accountState = "password_expired";
    bob.oath["oath1"] = {kRfcSeed, "totp", 30, 0, 0, 8};
    bob.adaptiveAnswer = R"({"status":"HardStop","message":"","suggested_action":"stop"})";
    // The space and the backslash in these two ids travel as %20 and %5C, so the server finds the
    // users only if it decodes the path.
    config.users["a b"].factors = {R"({"id":"x","value":"v","type":"sms"})"};
    config.users["dom\\u"] = {};
    return config;
}

// Gives each test a running server with the shared users and a client that signs its requests. A
// test that needs other settings changes a copy of endpointsConfig() and calls start() again,
// which puts a new server in place of the first.
class TestIdpEndpoints : public qvtest::TestIdpTest {
protected:
    void SetUp() override
    {
        TestIdpTest::SetUp();
        start(endpointsConfig());
    }

    // The body is sent indented by four spaces, and the JSON library writes object members in
    // alphabetical order whatever order a test lists them in.
    IdpReply post(const std::string& endpoint, const Json& body, const std::string& cookie = {})
    {
        return client_.call("POST", endpoint, body.dump(4), cookie);
    }
    IdpReply get(const std::string& endpoint, const std::string& cookie = {})
    {
        return client_.call("GET", endpoint, {}, cookie);
    }

    // POST /auth of an OATH passcode of alice's.
    IdpReply oath(const std::string& factorId, const std::string& token)
    {
        // The user is fixed to alice, so a test with several users has to build its request
        // itself.
        return post("/auth", Json{{"factor_id", factorId},
                                  {"token", token},
                                  {"type", "oath"},
                                  {"user_id", "alice"}});
    }

    // Issues a push or link request for alice; the answer.
    IdpReply pushRequest(const std::string& type, const std::string& userId = "alice",
                         const std::string& factorId = "push1")
    {
        Json body{
            {"factor_id", factorId},
            {"push_accept_details",
             {{"application_description", ""}, {"company_name", ""}, {"enduser_ip", "192.0.2.7"}}},
            {"type", type},
            {"user_id", userId}};
        // This member must be there for the biometric type and must be absent for the others;
        // PushRequestKinds checks that both mistakes are refused.
        if (type == "push_accept_biometric") body["biometricType"] = "face";
        return post("/auth", body);
    }

    // Compares the whole body, so a member too many fails as well as a missing one. Both checks
    // are non-fatal: a wrong status still lets the body be printed, which usually names the cause.
    static void expectStatus(const IdpReply& reply, int httpStatus, const Json& body)
    {
        EXPECT_EQ(reply.status, httpStatus);
        EXPECT_EQ(parsed(reply), body) << reply.body;
    }
};

Json statusBody(const std::string& status, const std::string& message)
{
    return {{"status", status}, {"message", message}};
}

TEST_F(TestIdpEndpoints, FactorListsOfUsersFoundByTheirDecodedId)
{
    const IdpReply alice = get("/users/alice/factors");
    EXPECT_EQ(alice.status, 200);
    // The exact media type, with no character set behind it.
    EXPECT_EQ(alice.header("Content-Type"), "application/json");
    // The factor objects go out as configured, number ids included.
    EXPECT_NE(alice.body.find(R"({"id":7,"value":"+15551234567","capabilities":["call","sms"]})"),
              std::string::npos);
    // Parsing loses the order and spacing of the text, so the check above searches the raw body
    // and the ones below read single members.
    const Json list = parsed(alice);
    EXPECT_EQ(list["status"], "found");
    EXPECT_EQ(list["message"], "");
    EXPECT_EQ(list["cloud_component_error"], false);
    EXPECT_EQ(list["factors"].size(), 3u);

    struct Case {
        const char* segment;
        int status;
    };
    // "a%20B" shows that user ids are matched with their case, and "bad%2", whose escape is cut
    // short, counts as an unknown user and not as a malformed request.
    for (const Case& c : {Case{"a%20b", 200}, Case{"dom%5Cu", 200}, Case{"a%20B", 404},
                          Case{"nobody", 404}, Case{"bad%2", 404}}) {
        SCOPED_TRACE(c.segment);
        const IdpReply reply = get(std::string("/users/") + c.segment + "/factors");
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 404) {
            EXPECT_EQ(parsed(reply), statusBody("not_found", "User not found"));
        }
    }
}

TEST_F(TestIdpEndpoints, ApiVersionsAndTheRealmsApiSwitch)
{
    client_.version = "v1";
    EXPECT_EQ(get("/users/alice/factors").status, 200);
    client_.version = "v3";
    // The version is judged before the user: alice exists, yet the answer speaks of the version.
    expectStatus(get("/users/alice/factors"), 404, statusBody("not_found", "Unknown API version"));
    client_.version = "v2";
    expectStatus(get("/nothing/here"), 404, statusBody("not_found", "Unknown endpoint"));
    // A known path with the wrong method gets the 404 of an unknown path, not a 405.
    expectStatus(client_.call("POST", "/users/alice/factors", "{}"), 404,
                 statusBody("not_found", "Unknown endpoint"));

    // A second server with the API switched off. The user asked for is not configured, but the
    // answer is the general one for a missing resource and not "User not found".
    ServerConfig config = endpointsConfig();
    config.apiVersions = {"v2"};
    config.apiEnabled = false;
    start(config);
    expectStatus(get("/users/Quorvane_API_Test/factors"), 404,
                 statusBody("not_found", "The requested resource cannot be found"));
    // The request's signature was still checked, although the API it asks for is off.
    EXPECT_TRUE(lastRecord().verified());
}

TEST_F(TestIdpEndpoints, DeliveredPasscodeValidatesOnce)
{
    // Nothing is kept for alice until a delivery was asked for; the empty optional is what tells
    // this from a passcode.
    EXPECT_FALSE(server_->deliveredPasscode("alice"));
    const Json delivery{{"factor_id", "7"}, {"type", "sms"}, {"user_id", "alice"}};
    expectStatus(post("/auth", delivery), 200, statusBody("success", "Passcode sent"));
    EXPECT_EQ(lastRecord().endpoint, Endpoint::DeliverPasscode);
    // Takes the passcode from the server itself, as the user would read it from the message.
    const auto passcode = server_->deliveredPasscode("alice");
    ASSERT_TRUE(passcode);
    EXPECT_EQ(passcode->size(), 6u);

    const auto validate = [&](const std::string& userId, const std::string& otp) {
        return post("/otp/validate", Json{{"domain", ""}, {"otp", otp}, {"user_id", userId}});
    };
    const Json wrong = statusBody("invalid", "OTP is invalid.");
    // The wrong try comes first on purpose: the right passcode must still be valid after it, so a
    // failed attempt does not use it up.
    expectStatus(validate("alice", *passcode + "0"), 400, wrong);
    expectStatus(validate("alice", *passcode), 200, statusBody("valid", ""));
    // The second use gets the same answer as a wrong passcode, so the caller cannot tell a used
    // one from a mistyped one.
    expectStatus(validate("alice", *passcode), 400, wrong);
    EXPECT_FALSE(server_->deliveredPasscode("alice"));
    // With no passcode pending, an empty text must not be taken as equal to the missing one.
    expectStatus(validate("alice", ""), 400, wrong);

    // A user with a fixed passcode needs no delivery, and it stays valid.
    expectStatus(validate("bob", "246810"), 200, statusBody("valid", ""));
    expectStatus(validate("bob", "246810"), 200, statusBody("valid", ""));
    expectStatus(validate("nobody", "246810"), 404, statusBody("not_found", "User not found"));

    struct Refused {
        const char* name;
        Json body;
        int status;
        Json answer;
    };
    // The members are checked strictly: one that does not belong is refused, and so is the number
    // 7, although the factor list shows the id as a number. Unknown users and factors give 404,
    // faults of the request itself 400.
    const std::vector<Refused> refused = {
        {"unknown factor",
         {{"factor_id", "8"}, {"type", "sms"}, {"user_id", "alice"}},
         404,
         statusBody("not_found", "Factor not found")},
        {"unknown user",
         {{"factor_id", "7"}, {"type", "call"}, {"user_id", "nobody"}},
         404,
         statusBody("not_found", "User not found")},
        {"unknown type",
         {{"factor_id", "7"}, {"type", "fax"}, {"user_id", "alice"}},
         400,
         statusBody("invalid", "Unknown authentication type")},
        {"member too many",
         {{"domain", ""}, {"factor_id", "7"}, {"type", "email"}, {"user_id", "alice"}},
         400,
         statusBody("invalid", "\"domain\" is not expected")},
        {"factor id a number",
         {{"factor_id", 7}, {"type", "help_desk"}, {"user_id", "alice"}},
         400,
         statusBody("invalid", "\"factor_id\" is of the wrong kind")},
    };
    // alice has no pending passcode at this point and these requests must not depend on one; each
    // answer is compared with its exact message.
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        expectStatus(post("/auth", r.body), r.status, r.answer);
    }
}

TEST_F(TestIdpEndpoints, PushApprovalFollowsTheScriptOnTheNodeThatIssuedIt)
{
    const IdpReply issued = pushRequest("push_accept");
    ASSERT_EQ(issued.status, 200);
    const Json answer = parsed(issued);
    EXPECT_EQ(answer["status"], "success");
    EXPECT_EQ(answer["message"], "");
    // The symbol belongs to the push type that shows one to the user; a plain push must not carry
    // it.
    EXPECT_FALSE(answer.contains("symbol"));
    const std::string reference = answer["reference_id"];
    // The comparison is with the whole list of Set-Cookie fields, so a second cookie would fail
    // the test too.
    EXPECT_EQ(issued.headers("Set-Cookie"),
              std::vector<std::string>{"INGRESSCOOKIE=node-1; Path=/; Secure; HttpOnly"});

    // A client sends back the name and value without the attributes that followed them in
    // Set-Cookie.
    const std::string cookie = "INGRESSCOOKIE=node-1";
    // The script has three words and there are four polls: the last one shows that ACCEPTED stays
    // once it is reached.
    for (const char* word : {"PENDING", "PENDING", "ACCEPTED", "ACCEPTED"}) {
        expectStatus(get("/auth/" + reference, cookie), 200, statusBody("success", word));
        EXPECT_EQ(lastRecord().endpoint, Endpoint::PushPoll);
    }

    struct Poll {
        const char* name;
        std::string path;
        std::string cookie;
        bool found;
    };
    // A poll finds its reference if it carries the cookie of the issuing node and uses the path of
    // the right kind. A wrong cookie gets the same 404 as a reference that does not exist.
    const std::vector<Poll> polls = {
        {"no cookie", "/auth/" + reference, "", false},
        {"another node", "/auth/" + reference, "INGRESSCOOKIE=node-2", false},
        {"among other cookies", "/auth/" + reference, "lb=3; INGRESSCOOKIE=node-1", true},
        {"as a link", "/auth/link/" + reference, cookie, false},
        {"unknown reference", "/auth/x" + reference, cookie, false},
    };
    for (const Poll& p : polls) {
        SCOPED_TRACE(p.name);
        // The script stands at its last word by now, so a successful poll gives ACCEPTED whatever
        // the order of the table.
        const IdpReply reply = get(p.path, p.cookie);
        if (p.found) {
            expectStatus(reply, 200, statusBody("success", "ACCEPTED"));
        } else {
            expectStatus(reply, 404, statusBody("not_found", "reference not found"));
        }
    }

    // A test may give a reference another script; WRONG comes as not_found.
    server_->setApprovalScript(reference, {"pending", "WRONG"});
    // The word goes out in the case the script has it, here in small letters.
    expectStatus(get("/auth/" + reference, cookie), 200, statusBody("success", "pending"));
    expectStatus(get("/auth/" + reference, cookie), 404, statusBody("not_found", "WRONG"));
    // WRONG is the last word of the new script and repeats like any other last word, again as a
    // 404.
    expectStatus(get("/auth/" + reference, cookie), 404, statusBody("not_found", "WRONG"));
    // A script can be set for a reference that was issued and needs at least one word, since the
    // last word is what later polls get.
    EXPECT_THROW(server_->setApprovalScript("x" + reference, {"ACCEPTED"}), std::invalid_argument);
    EXPECT_THROW(server_->setApprovalScript(reference, {}), std::invalid_argument);
}

TEST_F(TestIdpEndpoints, PushRequestKinds)
{
    const IdpReply symbol = pushRequest("push_accept_symbol");
    ASSERT_EQ(symbol.status, 200);
    // The symbol is a text of two characters and comes in the answer to the request itself, not
    // with a poll.
    EXPECT_EQ(parsed(symbol)["symbol"].get<std::string>().size(), 2u);

    const IdpReply biometric = pushRequest("push_accept_biometric");
    EXPECT_EQ(biometric.status, 200);

    // Links are polled under /auth/link/ only.
    for (const char* type : {"email_link", "sms_link"}) {
        SCOPED_TRACE(type);
        // Each type gets a new request and so a script that starts from its first word.
        const std::string reference = parsed(pushRequest(type))["reference_id"];
        const std::string cookie = "INGRESSCOOKIE=node-1";
        // Link references and push references are kept apart by path.
        // PushApprovalFollowsTheScriptOnTheNodeThatIssuedIt has the opposite case, a push
        // reference asked for as a link.
        EXPECT_EQ(get("/auth/" + reference, cookie).status, 404);
        expectStatus(get("/auth/link/" + reference, cookie), 200, statusBody("success", "PENDING"));
        EXPECT_EQ(lastRecord().endpoint, Endpoint::LinkPoll);
    }

    struct Refused {
        const char* name;
        // Turns a valid push_accept body into a faulty one with a single change, so the message
        // can be traced to that change.
        std::function<void(Json&)> change;
        std::string message;
    };
    const std::vector<Refused> refused = {
        {"biometric without its type", [](Json& b) { b["type"] = "push_accept_biometric"; },
         "\"biometricType\" is missing"},
        {"biometric with an empty type",
         [](Json& b) {
             b["type"] = "push_accept_biometric";
             b["biometricType"] = "";
         },
         "\"biometricType\" is empty"},
        {"biometric type on a plain push", [](Json& b) { b["biometricType"] = "face"; },
         "\"biometricType\" is not expected"},
        {"details without the address",
         [](Json& b) { b["push_accept_details"].erase("enduser_ip"); },
         "push_accept_details: \"enduser_ip\" is missing"},
        {"no details", [](Json& b) { b.erase("push_accept_details"); },
         "\"push_accept_details\" is missing"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        // Built anew in each turn, so that the change of one case is gone before the next begins.
        Json body{{"factor_id", "push1"},
                  {"push_accept_details",
                   {{"application_description", ""}, {"company_name", ""}, {"enduser_ip", ""}}},
                  {"type", "push_accept"},
                  {"user_id", "alice"}};
        r.change(body);
        expectStatus(post("/auth", body), 400, statusBody("invalid", r.message));
    }
    // push2 exists but belongs to bob; a factor is looked up among those of the named user.
    expectStatus(pushRequest("push_accept", "alice", "push2"), 404,
                 statusBody("not_found", "Factor not found"));
}

TEST_F(TestIdpEndpoints, ReferencesIssuedWithoutANodeAnswerPollsWithoutTheCookie)
{
    ServerConfig config = endpointsConfig();
    // An empty node name means that the server sends no node cookie and expects none back.
    config.ingressNode = "";
    start(config);
    const IdpReply issued = pushRequest("push_accept");
    EXPECT_TRUE(issued.headers("Set-Cookie").empty());
    const std::string reference = parsed(issued)["reference_id"];
    expectStatus(get("/auth/" + reference), 200, statusBody("success", "PENDING"));
    // A poll that carries a node cookie is refused here, just as one without it is refused where a
    // node issued the reference: the cookie must match how the reference was issued, including its
    // absence.
    expectStatus(get("/auth/" + reference, "INGRESSCOOKIE=node-1"), 404,
                 statusBody("not_found", "reference not found"));
}

TEST_F(TestIdpEndpoints, ThrottleResetsAreCounted)
{
    // The path needs the id percent-encoded and the body needs it plain, so the helper takes both;
    // passing different users also makes the mismatch case below.
    const auto reset = [&](const std::string& pathUser, const std::string& bodyUser,
                           const std::string& cookie = {}) {
        return client_.call("PUT", "/users/" + pathUser + "/throttle",
                            Json{{"user_id", bodyUser}}.dump(4), cookie);
    };
    expectStatus(reset("alice", "alice"), 200, statusBody("found", "Throttle reset"));
    expectStatus(reset("a%20b", "a b"), 200, statusBody("found", "Throttle reset"));
    EXPECT_EQ(lastRecord().endpoint, Endpoint::ThrottleReset);
    // Both resets count, so the id from the path was decoded before it was compared with the
    // body's "a b".
    EXPECT_EQ(server_->throttleResets(), 2u);

    // Push polls need the node cookie, but a reset that carries it is refused.
    expectStatus(reset("alice", "alice", "INGRESSCOOKIE=node-1"), 400,
                 statusBody("invalid", "A throttle reset carries no cookie"));
    expectStatus(reset("alice", "bob"), 400,
                 statusBody("invalid", "\"user_id\" is not the user of the path"));
    expectStatus(reset("nobody", "nobody"), 404, statusBody("not_found", "User not found"));
    // The path answers to PUT; a POST to it is an unknown endpoint.
    EXPECT_EQ(client_.call("POST", "/users/alice/throttle", R"({"user_id":"alice"})").status, 404);
    // The four refused requests above left the count at 2.
    EXPECT_EQ(server_->throttleResets(), 2u);
}

TEST_F(TestIdpEndpoints, TotpPasscodesOfTheRfc6238VectorsAtTheMachinesTime)
{
    // The time is in seconds since 1970. At 59 seconds the time step is 59 / 30 = 1, and the last
    // six digits of 94287082 are 287082, the RFC 4226 passcode of counter 1.
    struct Vector {
        std::int64_t time;
        const char* code;
    };
    const std::vector<Vector> vectors = {{59, "94287082"},         {1111111109, "07081804"},
                                         {1111111111, "14050471"}, {1234567890, "89005924"},
                                         {2000000000, "69279037"}, {20000000000, "65353130"}};
    // For the first turn there is no earlier passcode, so a plain wrong one stands in.
    std::string previous = "00000000";
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.code);
        // The simulated clock counts in units of 100 nanoseconds, ten million to a second. The
        // largest time here gives 2 * 10^17, which still fits in 64 bits.
        qvsim::setSystemTime(v.time * 10000000);
        expectStatus(oath("oath1", v.code), 200, Json{{"status", "valid"}});
        EXPECT_EQ(lastRecord().endpoint, Endpoint::ValidateOath);
        // Offset 0: only the current time step.
        expectStatus(oath("oath1", previous), 400, statusBody("invalid", "OTP is invalid"));
        // The closest pair is 1111111109 and 1111111111: they are two seconds apart but fall in
        // steps 37037036 and 37037037, so the passcode just accepted is already outside the
        // window.
        previous = v.code;
    }
    expectStatus(oath("nope", "1"), 404, statusBody("not_found", "Factor not found"));
}

TEST_F(TestIdpEndpoints, TotpOffsetOpensAWindowOfMinutes)
{
    ServerConfig config = endpointsConfig();
    config.users["alice"].oath["oath1"] = {kRfcSeed, "totp", 30, 0, 1, 6};  // one minute: two steps
    start(config);
    // The time step of this moment is 1111111111 / 30 = 37037037, so the loop tries the passcodes
    // of steps 37037034 to 37037040.
    constexpr std::int64_t kNow = 1111111111;
    qvsim::setSystemTime(kNow * 10000000);
    // The order must rise. An accepted passcode bars its own step and the earlier ones, so a loop
    // from +3 down would get +2 accepted and then see the rest of the window refused.
    for (int step = -3; step <= 3; ++step) {
        SCOPED_TRACE(step);
        const std::string code = hotp(static_cast<std::uint64_t>(kNow / 30 + step));
        // Offset 1 is one minute, or two steps of 30 seconds, to either side: -2 to +2 are
        // accepted, -3 and +3 are not.
        EXPECT_EQ(oath("oath1", code).status, std::abs(step) <= 2 ? 200 : 400);
    }
}

TEST_F(TestIdpEndpoints, HotpPasscodesLookAheadAndAreUsedOnce)
{
    // Ties the helper to the published vector first, so that a wrong generator is not mistaken for
    // a fault of the server.
    ASSERT_EQ(hotp(1), "287082");  // RFC 4226
    EXPECT_EQ(server_->oathCounter("alice", "hotp1"), 0);
    EXPECT_FALSE(server_->oathCounter("alice", "oath1"));  // TOTP has no counter
    struct Step {
        const char* code;
        int status;
        std::int64_t counterAfter;
    };
    // The stored counter is that of the last accepted passcode, and the search covers the three
    // after it. From 1 it looks at 2 to 4 and finds 338314 at 4; from 4 it looks at 5 to 7, so
    // 399871 at 8 is refused and 254676 at 5 is still good. Refusals leave the counter alone.
    const std::vector<Step> steps = {
        {"755224", 400, 0},  // counter 0 is consumed already
        {"287082", 200, 1},  // counter 1
        {"287082", 400, 1},  // used
        {"338314", 200, 4},  // counter 4, within three ahead
        {"399871", 400, 4},  // counter 8, beyond
        {"254676", 200, 5},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.code);
        EXPECT_EQ(oath("hotp1", s.code).status, s.status);
        EXPECT_EQ(server_->oathCounter("alice", "hotp1"), s.counterAfter);
    }
}

TEST_F(TestIdpEndpoints, OathPasscodesAreAcceptedOnceUnlessTheUserAllowsReuse)
{
    // One server holds two users with the same seeds, so the difference in the results can come
    // only from the reuse setting.
    ServerConfig config = endpointsConfig();
    config.users["alice"].oath["oath1"] = {kRfcSeed, "totp", 30, 0, 1, 6};  // steps -2 to +2
    // The copy has to follow the change of oath1 above, or carol would keep the window of one step
    // and the eight digits.
    config.users["carol"] = config.users["alice"];
    config.users["carol"].allowPasscodeReuse = true;
    start(config);
    constexpr std::int64_t kNow = 1111111111;
    qvsim::setSystemTime(kNow * 10000000);
    // Passcode of the step that many places from now; the clock stays at kNow for the whole test,
    // so the offsets keep their meaning.
    const auto step = [](int offset) { return hotp(static_cast<std::uint64_t>(kNow / 30 + offset)); };
    // A replay is refused exactly as a wrong passcode is.
    const IdpReply wrong = oath("oath1", step(0) == "000000" ? "111111" : "000000");
    // The tested passcode is "000000" unless that happens to be the valid one of now. The reply is
    // kept because the refusals below must equal it in status and body.
    ASSERT_EQ(wrong.status, 400);

    // A passcode can be spent at /auth or exchanged for the seed at /oath, and both must draw on
    // the same record of what was used.
    enum class Via { Auth, Seed };
    // For alice, the accepted step 0 bars both its replay and the unused passcode of step -1,
    // while step 1 and then step 2 go through. Step 2 is spent at the seed endpoint and then fails
    // at /auth. For carol the TOTP passcodes work again, but a HOTP replay fails even so, because
    // its counter lies at the stored one and the search begins after it.
    struct Use {
        const char* name;
        const char* user;
        const char* factor;
        std::string code;
        bool accepted;
        // Most uses go to /auth, so the entries name the endpoint only where it is the other one.
        Via via = Via::Auth;
    };
    // In order, each on the state the ones before left.
    const std::vector<Use> uses = {
        {"TOTP code of now", "alice", "oath1", step(0), true},
        {"TOTP replay", "alice", "oath1", step(0), false},
        {"TOTP code of an earlier step in the window", "alice", "oath1", step(-1), false},
        {"TOTP code of the next step", "alice", "oath1", step(1), true},
        {"TOTP code exchanged for the seed", "alice", "oath1", step(2), true, Via::Seed},
        {"the same code at /auth", "alice", "oath1", step(2), false},
        {"HOTP code of counter 1", "alice", "hotp1", hotp(1), true},
        {"HOTP replay", "alice", "hotp1", hotp(1), false},
        {"HOTP code of counter 2", "alice", "hotp1", hotp(2), true},
        {"reuse allowed: TOTP code of now", "carol", "oath1", step(0), true},
        {"reuse allowed: TOTP replay", "carol", "oath1", step(0), true},
        {"reuse allowed: TOTP code of an earlier step", "carol", "oath1", step(-1), true},
        {"reuse allowed: HOTP code of counter 1", "carol", "hotp1", hotp(1), true},
        {"reuse allowed: HOTP replay, its counter moved on", "carol", "hotp1", hotp(1), false},
    };
    for (const Use& use : uses) {
        SCOPED_TRACE(use.name);
        const IdpReply reply =
            use.via == Via::Seed
                ? post("/oath", Json{{"factor_id", use.factor},
                                     {"password", "Passw0rd"},
                                     {"token", use.code},
                                     {"user_id", use.user}})
                : post("/auth", Json{{"factor_id", use.factor},
                                     {"token", use.code},
                                     {"type", "oath"},
                                     {"user_id", use.user}});
        if (use.accepted) {
            EXPECT_EQ(reply.status, 200) << reply.body;
            // The seed endpoint answers with the seed and its settings, which the next test
            // checks, so only /auth is compared here.
            if (use.via == Via::Auth) {
                EXPECT_EQ(parsed(reply), (Json{{"status", "valid"}}));
            }
        } else {
            // Comparing with the reply kept above means that neither status nor wording may give
            // away that the passcode had been right once.
            expectStatus(reply, wrong.status, parsed(wrong));
        }
    }
}

TEST_F(TestIdpEndpoints, SeedsAreHandedOutForThePasswordAndAValidPasscode)
{
    // 59 seconds after the start of 1970 is the first RFC 6238 vector, so 94287082 is the passcode
    // of now for alice and for bob, who share the seed.
    qvsim::setSystemTime(59LL * 10000000);
    const auto retrieve = [&](const std::string& userId, const std::string& factorId,
                              const std::string& password, const std::string& token) {
        return post("/oath", Json{{"factor_id", factorId},
                                  {"password", password},
                                  {"token", token},
                                  {"user_id", userId}});
    };
    // No "status" in a seed answer.
    expectStatus(retrieve("alice", "oath1", "Passw0rd", "94287082"), 200,
                 Json{{"key", kRfcSeed},
                      {"tokentype", "totp"},
                      {"interval", 30},
                      {"offset", 0},
                      {"length", 8}});
    // The recorded endpoint tells a seed request from a passcode check, although both take an OATH
    // passcode.
    EXPECT_EQ(lastRecord().endpoint, Endpoint::RetrieveSeed);
    // A HOTP seed carries its counter, as text, after the passcode just used.
    expectStatus(retrieve("alice", "hotp1", "Passw0rd", hotp(2)), 200,
                 Json{{"key", kRfcSeed},
                      {"tokentype", "hotp"},
                      {"counter", "2"},
                      {"offset", 3},
                      {"length", 6}});

    struct Refused {
        const char* name;
        IdpReply reply;
        int status;
        Json answer;
    };
    // The requests are sent while the table is built, from top to bottom. alice's passcode was
    // used up above, so the complaint about the password in the first entry shows that the
    // password is judged before the passcode.
    const std::vector<Refused> refused = {
        {"wrong password", retrieve("alice", "oath1", "passw0rd", "94287082"), 400,
         statusBody("invalid", "User id or password is invalid")},
        {"wrong passcode", retrieve("alice", "oath1", "Passw0rd", "94287083"), 400,
         statusBody("invalid", "OTP is invalid")},
        {"unknown factor", retrieve("alice", "oath9", "Passw0rd", "94287082"), 404,
         statusBody("not_found", "Factor not found")},
        {"account state instead of the seed", retrieve("bob", "oath1", "pw", "94287082"), 200,
         statusBody("password_expired", "OTP is valid, password expired")},
    };
    // The replies are already in the table; this loop only compares them.
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.name);
        expectStatus(r.reply, r.status, r.answer);
    }
}

TEST_F(TestIdpEndpoints, HotpCounterSyncChecksBothPasscodesInOrder)
{
    // The two passcodes belong to the counters just below the one given: for counter 10 they are
    // those of 8 and 9, in that order.
    const auto sync = [&](Json counter, Json tokens, const std::string& factorId = "hotp1") {
        return post("/hotpcounter", Json{{"counter", counter},
                                         {"factor_id", factorId},
                                         {"token", tokens},
                                         {"user_id", "alice"}});
    };
    const Json invalid = statusBody("invalid", "OTP is invalid");
    expectStatus(sync(10, Json{hotp(9), hotp(8)}), 400, invalid);
    // A refused synchronisation must leave the stored counter at its starting value.
    EXPECT_EQ(server_->oathCounter("alice", "hotp1"), 0);
    expectStatus(sync(10, Json{hotp(8), hotp(9)}), 200, Json{{"status", "success"}});
    EXPECT_EQ(lastRecord().endpoint, Endpoint::HotpCounter);
    // The counter becomes the one that was sent, 10, and not the 9 of the last passcode. The
    // search for the next passcode then covers 11 to 13.
    EXPECT_EQ(server_->oathCounter("alice", "hotp1"), 10);
    // The next OATH passcode is looked for after the new counter.
    EXPECT_EQ(oath("hotp1", hotp(11)).status, 200);

    // The passcodes are of counter - 2 and counter - 1, so 2 is the smallest value with two
    // counters to check, 0 and 1.
    expectStatus(sync(1, Json{hotp(0), hotp(0)}), 400,
                 statusBody("invalid", "\"counter\" is below 2"));
    // The counter must be a number here, although a seed answer gives it as text.
    expectStatus(sync("10", Json{hotp(8), hotp(9)}), 400,
                 statusBody("invalid", "\"counter\" is of the wrong kind"));
    expectStatus(sync(10, Json{hotp(8)}), 400,
                 statusBody("invalid", "\"token\" is not two passcodes"));
    // oath1 exists but is a TOTP factor without a counter, and is treated like a factor that does
    // not exist.
    expectStatus(sync(10, Json{hotp(8), hotp(9)}, "oath1"), 404,
                 statusBody("not_found", "Factor not found"));
}

TEST_F(TestIdpEndpoints, YubikeySecurityAnswersAndPins)
{
    struct Case {
        const char* name;
        Json body;
        int status;
        Json answer;
        Endpoint endpoint;
    };
    const Json valid{{"status", "valid"}};
    // Builds a request without "factor_id" unless one is given. YubiKey codes and PINs are sent
    // without it, and leaving it out of a security answer is one of the faults tested.
    const auto body = [](const char* type, const char* token, const char* factorId = nullptr,
                         const char* userId = "alice") {
        Json b{{"token", token}, {"type", type}, {"user_id", userId}};
        if (factorId != nullptr) b["factor_id"] = factorId;
        return b;
    };
    // An unknown question gets the same answer as a wrong one, so the reply does not tell which
    // questions exist. bob has no PIN, and an empty PIN must not count as equal to none.
    const std::vector<Case> cases = {
        {"YubiKey code", body("yubikey", "cccjgjgkhcbbirdrfdnlnghhfgrtnnlgedjlftrbdeut"), 200,
         valid, Endpoint::ValidateYubikey},
        {"unknown YubiKey code", body("yubikey", "cccjgjgkhcbb"), 400,
         statusBody("invalid", "OTP is invalid"), Endpoint::ValidateYubikey},
        {"right answer", body("kba", "Blue", "q1"), 200, valid, Endpoint::ValidateKba},
        {"answer in another case", body("kba", "blue", "q1"), 400,
         statusBody("invalid", "Knowledge base answer is incorrect"), Endpoint::ValidateKba},
        {"unknown question", body("kba", "Blue", "q2"), 400,
         statusBody("invalid", "Knowledge base answer is incorrect"), Endpoint::ValidateKba},
        {"security answer without question", body("kba", "Blue"), 400,
         statusBody("invalid", "\"factor_id\" is missing"), Endpoint::ValidateKba},
        {"right PIN", body("pin", "2468"), 200, valid, Endpoint::ValidatePin},
        {"wrong PIN", body("pin", "2469"), 400, statusBody("invalid", "PIN is invalid"),
         Endpoint::ValidatePin},
        {"empty PIN of a user without one", body("pin", "", nullptr, "bob"), 400,
         statusBody("invalid", "PIN is invalid"), Endpoint::ValidatePin},
        {"PIN of an unknown user", body("pin", "2468", nullptr, "nobody"), 404,
         statusBody("not_found", "User not found"), Endpoint::ValidatePin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectStatus(post("/auth", c.body), c.status, c.answer);
        // The request is assigned to its endpoint by its type even when it is refused, for example
        // when the security answer lacks its question.
        EXPECT_EQ(lastRecord().endpoint, c.endpoint);
    }
}

TEST_F(TestIdpEndpoints, AdaptiveVerdicts)
{
    // What users without a verdict of their own get, here alice; bob's configured one replaces it
    // whole, without the realm workflow and the redirect.
    const Json continueVerdict{{"status", "Continue"},
                               {"message", ""},
                               {"suggested_action", "password"},
                               {"realm_workflow", "usernamepassword"},
                               {"redirect_url", ""}};
    struct Case {
        const char* name;
        Json body;
        int status;
        Json answer;
    };
    // "parameters" may be left out, but once it is there it must hold an address that is not
    // empty. Messages about a nested member begin with the name of the object around it.
    const std::vector<Case> cases = {
        {"without an address", {{"user_id", "alice"}}, 200, continueVerdict},
        {"with an address",
         {{"parameters", {{"ip_address", "192.0.2.7"}}}, {"user_id", "alice"}},
         200,
         continueVerdict},
        {"configured verdict",
         {{"user_id", "bob"}},
         200,
         {{"status", "HardStop"}, {"message", ""}, {"suggested_action", "stop"}}},
        {"empty address",
         {{"parameters", {{"ip_address", ""}}}, {"user_id", "alice"}},
         400,
         statusBody("invalid", "parameters: \"ip_address\" is empty")},
        {"parameters without address",
         {{"parameters", Json::object()}, {"user_id", "alice"}},
         400,
         statusBody("invalid", "parameters: \"ip_address\" is missing")},
        {"unknown user", {{"user_id", "nobody"}}, 404, statusBody("not_found", "User not found")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectStatus(post("/adaptauth", c.body), c.status, c.answer);
        // This holds for the refused and the unknown user's requests too.
        EXPECT_EQ(lastRecord().endpoint, Endpoint::Adaptive);
    }
}

TEST_F(TestIdpEndpoints, LoginResults)
{
    struct Case {
        const char* result;
        const char* method;
        const char* userId;
        int status;
    };
    // "cancelled" and "aborted" are results that may be reported like "success", while "invalid"
    // is not one. The method may be "NONE" but not empty, and the user must exist.
    for (const Case& c :
         {Case{"success", "PUSHACCEPT", "alice", 200}, Case{"cancelled", "OATH", "alice", 200},
          Case{"aborted", "NONE", "alice", 200}, Case{"invalid", "OATH", "alice", 400},
          Case{"success", "", "alice", 400}, Case{"success", "PIN", "nobody", 404}}) {
        SCOPED_TRACE(std::string(c.result) + " " + c.method + " " + c.userId);
        const IdpReply reply = post(
            "/authenticated",
            Json{{"authenticated", c.result}, {"authregmethod", c.method}, {"user_id", c.userId}});
        EXPECT_EQ(reply.status, c.status);
        // The refusals are compared by status alone; their messages are left open here.
        if (c.status == 200) {
            EXPECT_EQ(parsed(reply), (Json{{"status", "success"}}));
        }
    }
}

// --- FIDO2 ---------------------------------------------------------------------------------------

using qvtest::FidoSigningKey;

// Credential ids as the users file gives them: standard base64, "+", "/" and fill included.
constexpr char kAliceId[] = "ab+/cQ==";  // no public key
// The id contains both characters that differ between the two base64 alphabets, and fill. In
// requests "c3+/Yw==" has to appear as "c3-_Yw".
constexpr char kCarolId[] = "c3+/Yw==";
// One fill character and both special characters; "YWI+/3E=" becomes "YWI-_3E".
constexpr char kDaveId[] = "YWI+/3E=";
// Has fill but neither "+" nor "/", so only its end changes.
constexpr char kErinId[] = "ZXJpbg==";
// The demo key's credential (tools/testidp/demo_users.json).
constexpr char kKeydemoId[] = "QtQQ/GTkweRwGPVewklrWo+NYMOfsojIexC5SYSNLFY=";

// What the client makes of a base64 text: '+' and '/' turned into '-' and '_', cut at the fill.
std::string base64UrlOf(std::string text)
{
    // If the text has no "=", find returns npos and substr keeps it whole, so the function also
    // takes text that is already cut.
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text.substr(0, text.find('='));
}

std::string base64Url(const std::string& bytes)
{
    // Base64 makes four characters of every three bytes begun: the 37 bytes of authenticator data
    // need 4 * 13 = 52.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock returns the length without the NUL it writes behind the characters; that NUL
    // falls on the string's own terminator, so the buffer needs no extra place.
    text.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(text.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()))));
    return base64UrlOf(text);
}

// A security key's assertion as the product's client sends it, in the parts a test may spoil.
struct Assertion {
    // The defaults form an assertion that is accepted once the challenge is filled in, unless the
    // user must be verified, so a test states just what it changes.
    std::string rpId = "127.0.0.1";
    std::string origin = "https://127.0.0.1";
    std::string type = "webauthn.get";
    // Not part of the response itself; it is kept so that a test can put the unconverted text in
    // the place of the right one.
    std::string sentChallenge;  // as begin sent it
    std::string challenge;      // base64url, as the client writes it
    unsigned char flags = 0x01;  // user present
    // Above the 5 stored for carol and the 0 stored for dave and erin, so an unchanged assertion
    // passes the counter check the first time.
    std::uint32_t signCount = 9;
    // The full length without extensions: 32 bytes of hash of the relying party id, one of flags
    // and four of counter. A smaller number cuts the data short.
    std::size_t authenticatorDataSize = 37;

    // The signature is made over the data after it was spoilt and cut. A spoilt assertion is
    // therefore signed correctly, and a refusal comes from the spoilt part and not from the
    // signature.
    Json response(const FidoSigningKey& key) const
    {
        const std::string authenticatorData =
            qvtest::fidoAuthenticatorData(rpId, flags, signCount).substr(0, authenticatorDataSize);
        const std::string clientData =
            Json{{"challenge", challenge}, {"origin", origin}, {"type", type}}.dump();
        return {{"authenticatorData", base64Url(authenticatorData)},
                {"clientDataJSON", base64Url(clientData)},
                {"signature", base64Url(key.signAssertion(authenticatorData, clientData))},
                {"userHandle", ""}};
    }
};

// The same server with three more users whose credentials share one key. They differ in the stored
// counter and in the verification asked for: carol starts at 5 and has the default, dave requires
// verification, erin discourages it.
class TestIdpFido : public TestIdpEndpoints {
protected:
    void SetUp() override
    {
        // Calls the base fixture's SetUp past that of TestIdpEndpoints, which would start a server
        // without the FIDO2 users first.
        TestIdpTest::SetUp();
        ServerConfig config = endpointsConfig();
        // The values are the credential id, the public key and the stored signature counter.
        config.users["carol"].fido = {{kCarolId, key_.publicKeyPem(), 5}};
        config.users["dave"].fido = {{kDaveId, key_.publicKeyPem(), 0}};
        config.users["dave"].fidoUserVerification = "required";
        config.users["erin"].fido = {{kErinId, key_.publicKeyPem(), 0}};
        config.users["erin"].fidoUserVerification = "discouraged";
        start(config);
    }

    struct Session {
        std::string id;
        std::string challenge;  // as begin sent it
    };
    // Opens a login session and returns what the matching complete request needs. The challenge is
    // left in standard base64; the callers convert it.
    Session begin(const std::string& userId)
    {
        const Json answer =
            parsed(post("/fido/login/begin", Json{{"rp_id", "127.0.0.1"}, {"user_id", userId}}));
        return {answer["session_id"], answer["publicKey"]["challenge"]};
    }

    // Puts one text into both "id" and "rawId", which must agree. The id is taken as it comes, so
    // a test can pass or later set one in the wrong form.
    static Json completeBody(const std::string& userId, const std::string& id,
                             const std::string& sessionId, const Json& response)
    {
        return Json{{"id", id},
                    {"rawId", id},
                    {"response", response},
                    {"rp_id", "127.0.0.1"},
                    {"session_id", sessionId},
                    {"type", "public-key"},
                    {"user_id", userId}};
    }

    // Takes the credential id as the users file has it and converts it, since the endpoint accepts
    // base64url.
    IdpReply complete(const std::string& userId, const std::string& credentialId,
                      const std::string& sessionId, const Json& response)
    {
        return post("/fido/login/complete",
                    completeBody(userId, base64UrlOf(credentialId), sessionId, response));
    }

    // A new session of `userId`, and an assertion of `credentialId` for it signed with `signer`
    // after `spoil` changed it; the answer.
    IdpReply assertFor(const std::string& userId, const std::string& credentialId,
                       const FidoSigningKey& signer,
                       const std::function<void(Assertion&)>& spoil = {})
    {
        // A session serves one attempt, so each call opens its own; otherwise a second assertion
        // would be refused for its session and not for what the test spoilt.
        const Session session = begin(userId);
        Assertion assertion;
        assertion.sentChallenge = session.challenge;
        assertion.challenge = base64UrlOf(session.challenge);
        // Runs after the challenge was filled in, so that it can spoil that too, and before
        // response() signs. An empty function means an assertion left as it is.
        if (spoil) spoil(assertion);
        return complete(userId, credentialId, session.id, assertion.response(signer));
    }

    static void expectRefused(const IdpReply& reply, const std::string& reason)
    {
        expectStatus(reply, 400, statusBody("invalid", "Assertion refused: " + reason));
    }

    // A member so that SetUp can configure its public half and the tests can sign with the private
    // one.
    FidoSigningKey key_;
};

const Json kFound{{"status", "found"}};

TEST_F(TestIdpFido, BeginGivesTheUsersIdsAndAFreshChallengeInStandardBase64)
{
    const IdpReply reply =
        post("/fido/login/begin", Json{{"rp_id", "127.0.0.1"}, {"user_id", "alice"}});
    ASSERT_EQ(reply.status, 200);
    const Json answer = parsed(reply);
    EXPECT_EQ(answer["status"], "found");
    EXPECT_EQ(answer["message"], "");
    EXPECT_FALSE(answer["session_id"].get<std::string>().empty());
    const Json& options = answer["publicKey"];
    // The id goes out as configured, in standard base64 with its fill; the client does the
    // conversion.
    EXPECT_EQ(options["allowCredentials"],
              (Json::array({{{"id", kAliceId}, {"type", "public-key"}}})));
    EXPECT_EQ(options["rpId"], "127.0.0.1");
    EXPECT_EQ(options["timeout"], 60000);
    // 32 random bytes in standard base64: 43 characters and one "=".
    const std::string challenge = options["challenge"];
    // The size is asserted before the characters are looked at. 32 bytes fill ten groups of three
    // and leave two over, which gives 11 * 4 = 44 characters.
    ASSERT_EQ(challenge.size(), 44u) << challenge;
    EXPECT_EQ(challenge.back(), '=');
    // The first character outside the alphabet must be the one at index 43, the closing "=", so no
    // "-" or "_" of the other alphabet can be among those before it.
    EXPECT_EQ(challenge.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              43u)
        << challenge;
    // A second session for the same user must not get the same challenge, or an old assertion
    // would fit it.
    EXPECT_NE(begin("alice").challenge, challenge);

    // alice has no setting of her own, so "preferred" is the default.
    const struct {
        const char* user;
        const char* verification;
    } users[] = {{"alice", "preferred"}, {"dave", "required"}, {"erin", "discouraged"}};
    for (const auto& u : users) {
        SCOPED_TRACE(u.user);
        const Json answer =
            parsed(post("/fido/login/begin", Json{{"rp_id", "127.0.0.1"}, {"user_id", u.user}}));
        EXPECT_EQ(answer["publicKey"]["userVerification"], u.verification);
    }

    expectStatus(post("/fido/login/begin", Json{{"rp_id", "localhost"}, {"user_id", "alice"}}), 400,
                 statusBody("invalid", "rp_id is not the server's host"));
    // A user without credentials is a 404 with a message of its own, apart from an unknown user.
    expectStatus(post("/fido/login/begin", Json{{"rp_id", "127.0.0.1"}, {"user_id", "bob"}}), 404,
                 statusBody("not_found", "No FIDO2 credentials"));
}

TEST_F(TestIdpFido, CompleteRefusesMalformedRequests)
{
    // These values have the right form but are no real assertion. That is enough, because the
    // faults below are found before the content is judged.
    const Json plain{{"authenticatorData", "AAAA"},
                     {"clientDataJSON", "e30"},
                     {"signature", "MEUC"},
                     {"userHandle", ""}};
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string message;
    };
    // The session ties the request to the user and the relying party it was opened for. A
    // credential id or signature in standard base64 is refused as a text and not converted, and
    // the user handle must be present but empty.
    const std::vector<Case> cases = {
        {"unknown session", [](Json& b) { b["session_id"] = "0123"; }, "Unknown session"},
        {"id and rawId differ", [](Json& b) { b["rawId"] = "c3-_Yx"; }, "id and rawId differ"},
        {"id in base64", [](Json& b) { b["id"] = b["rawId"] = kCarolId; },
         "Assertion texts are not base64url"},
        {"signature in base64", [](Json& b) { b["response"]["signature"] = "MEU+"; },
         "Assertion texts are not base64url"},
        {"another relying party", [](Json& b) { b["rp_id"] = "localhost"; },
         "rp_id is not the session's"},
        {"another user", [](Json& b) { b["user_id"] = "bob"; }, "The session is another user's"},
        {"type", [](Json& b) { b["type"] = "public_key"; }, "type is not public-key"},
        {"user handle", [](Json& b) { b["response"]["userHandle"] = "YQ"; },
         "userHandle is not empty"},
        {"response member missing", [](Json& b) { b["response"].erase("signature"); },
         "response: \"signature\" is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session for each case, so that no refusal can come from a session an earlier case
        // used.
        Json body = completeBody("carol", base64UrlOf(kCarolId), begin("carol").id, plain);
        c.change(body);
        expectStatus(post("/fido/login/complete", body), 400, statusBody("invalid", c.message));
    }
    EXPECT_EQ(lastRecord().endpoint, Endpoint::FidoComplete);
}

TEST_F(TestIdpFido, AssertionsAreRefusedWithTheirReason)
{
    // A second key whose public half the server does not know, for the case of a well-made
    // signature by the wrong signer.
    const FidoSigningKey otherKey;
    // A case changes one thing about an otherwise good assertion, so its reason is unambiguous.
    // The challenge in standard base64 differs from the right one each time, because its 44
    // characters end in "=". Flags 0x04 report verification without presence; the default 0x01
    // reports presence alone, which is enough for carol but not for dave. carol with dave's
    // credential is signed by the right key and still refused, since the id is sought among her
    // own.
    struct Case {
        const char* name;
        const char* user;
        const char* credentialId;
        std::function<void(Assertion&)> spoil;
        // A pointer because the key is a member or a local of the test and is not copied into the
        // table.
        const FidoSigningKey* signer;
        std::string reason;
    };
    // carol's credential stands at 5 and her verification is "preferred"; dave's is "required".
    const std::vector<Case> cases = {
        {"another key's signature", "carol", kCarolId, {}, &otherKey,
         "the signature does not verify"},
        {"another challenge", "carol", kCarolId, [](Assertion& a) { a.challenge[0] ^= 1; }, &key_,
         "clientDataJSON names another challenge"},
        {"the challenge left in standard base64", "carol", kCarolId,
         [](Assertion& a) { a.challenge = a.sentChallenge; }, &key_,
         "clientDataJSON names another challenge"},
        {"another origin", "carol", kCarolId,
         [](Assertion& a) { a.origin = "https://localhost"; }, &key_,
         "clientDataJSON names another origin"},
        {"the origin over plain HTTP", "carol", kCarolId,
         [](Assertion& a) { a.origin = "http://127.0.0.1"; }, &key_,
         "clientDataJSON names another origin"},
        {"a registration", "carol", kCarolId, [](Assertion& a) { a.type = "webauthn.create"; },
         &key_, "clientDataJSON is not of type webauthn.get"},
        {"another relying party", "carol", kCarolId, [](Assertion& a) { a.rpId = "localhost"; },
         &key_, "authenticatorData is for another relying party"},
        {"authenticator data cut short", "carol", kCarolId,
         [](Assertion& a) { a.authenticatorDataSize = 36; }, &key_,
         "authenticatorData is too short"},
        {"no user presence", "carol", kCarolId, [](Assertion& a) { a.flags = 0x04; }, &key_,
         "authenticatorData does not report the user present"},
        {"no user verification under required", "dave", kDaveId, {}, &key_,
         "authenticatorData does not report the user verified"},
        {"a counter equal to the stored one", "carol", kCarolId,
         [](Assertion& a) { a.signCount = 5; }, &key_,
         "the signature counter 5 is not above the stored 5"},
        {"a counter below the stored one", "carol", kCarolId,
         [](Assertion& a) { a.signCount = 4; }, &key_,
         "the signature counter 4 is not above the stored 5"},
        {"a counter of 0 over a stored one", "carol", kCarolId,
         [](Assertion& a) { a.signCount = 0; }, &key_,
         "the signature counter 0 is not above the stored 5"},
        {"another user's credential", "carol", kDaveId, {}, &key_, "unknown credential"},
        {"a credential without a public key", "alice", kAliceId, {}, &key_,
         "the credential has no public key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRefused(assertFor(c.user, c.credentialId, *c.signer, c.spoil), c.reason);
    }
    // Refusals store nothing.
    EXPECT_EQ(server_->fidoSignCount("carol", kCarolId), 5u);
    // dave's refused assertion carried the counter 9, so a server that stored it before checking
    // verification would show here.
    EXPECT_EQ(server_->fidoSignCount("dave", kDaveId), 0u);
}

TEST_F(TestIdpFido, AnAcceptedAssertionStoresItsCounterAndUsesUpItsSession)
{
    const Session session = begin("carol");
    Assertion assertion;
    // Put together by hand and not through assertFor, because the same session and assertion are
    // sent twice below.
    assertion.challenge = base64UrlOf(session.challenge);
    assertion.signCount = 9;
    expectStatus(complete("carol", kCarolId, session.id, assertion.response(key_)), 200, kFound);
    EXPECT_EQ(server_->fidoSignCount("carol", kCarolId), 9u);

    // The same assertion again: its session is used; in a new session its counter is.
    expectRefused(complete("carol", kCarolId, session.id, assertion.response(key_)),
                  "the session has been used already");
    // assertFor opens a new session, so the session check passes and the default counter 9 meets
    // the stored 9.
    expectRefused(assertFor("carol", kCarolId, key_),
                  "the signature counter 9 is not above the stored 9");
    expectStatus(assertFor("carol", kCarolId, key_, [](Assertion& a) { a.signCount = 10; }), 200,
                 kFound);
    EXPECT_EQ(server_->fidoSignCount("carol", kCarolId), 10u);

    // A refused assertion uses up its session too.
    const Session refused = begin("carol");
    // Keeps the default counter 9, which is too low by now as well; the type is what is reported
    // first.
    Assertion spoilt;
    spoilt.challenge = base64UrlOf(refused.challenge);
    spoilt.type = "webauthn.create";
    expectRefused(complete("carol", kCarolId, refused.id, spoilt.response(key_)),
                  "clientDataJSON is not of type webauthn.get");
    spoilt.type = "webauthn.get";
    // Now nothing is wrong with the assertion itself: the type is right and 11 is above the stored
    // 10. The used session is the one reason left to refuse it.
    spoilt.signCount = 11;
    expectRefused(complete("carol", kCarolId, refused.id, spoilt.response(key_)),
                  "the session has been used already");

    // A key that keeps no counter: 0 over a stored 0 passes, and again; once a counter was
    // stored, 0 no longer does.
    for (int time = 0; time < 2; ++time)
        expectStatus(assertFor("erin", kErinId, key_, [](Assertion& a) { a.signCount = 0; }), 200,
                     kFound);
    // The two logins above passed with 0 over 0 and left the counter at 0, which is why the second
    // could pass as well.
    EXPECT_EQ(server_->fidoSignCount("erin", kErinId), 0u);
    expectStatus(assertFor("erin", kErinId, key_, [](Assertion& a) { a.signCount = 3; }), 200,
                 kFound);
    // After 3 was stored, a 0 can no longer mean a key without a counter.
    expectRefused(assertFor("erin", kErinId, key_, [](Assertion& a) { a.signCount = 0; }),
                  "the signature counter 0 is not above the stored 3");

    // Verification reported where it is required.
    expectStatus(assertFor("dave", kDaveId, key_, [](Assertion& a) { a.flags = 0x05; }), 200,
                 kFound);
    // Flags 0x05 combine the bits for presence, 0x01, and verification, 0x04. The default counter
    // 9 is stored over the 0.
    EXPECT_EQ(server_->fidoSignCount("dave", kDaveId), 9u);

    // The base64url form of carol's id finds nothing, because the lookup uses the text of the
    // configuration.
    EXPECT_EQ(server_->fidoSignCount("carol", "c3-_Yw"), std::nullopt) << "ids as configured";
    EXPECT_EQ(server_->fidoSignCount("nobody", kCarolId), std::nullopt);
}

TEST_F(TestIdpFido, TheDemoUsersFileGivesKeydemoTheDemoSecurityKey)
{
    // Loads the real demo file, so this test fails if the file and the demo key are changed apart
    // from each other.
    ServerConfig config = qvtestidp::loadServerConfig(QVTESTIDP_DEMO_USERS);
    // Signed as the fixture's client signs.
    config.apiSecrets = qvtest::baseServerConfig().apiSecrets;
    // The fixture's servers are reached below this path, as the reset page test shows, so the demo
    // configuration must use it too.
    config.urlPath = "/R";
    start(config);

    const Json answer = parsed(
        post("/fido/login/begin", Json{{"rp_id", "127.0.0.1"}, {"user_id", "keydemo"}}));
    const Json& options = answer["publicKey"];
    EXPECT_EQ(options["allowCredentials"],
              (Json::array({{{"id", kKeydemoId}, {"type", "public-key"}}})));
    EXPECT_EQ(options["userVerification"], "preferred");
    EXPECT_EQ(parsed(get("/users/keydemo/factors"))["factors"],
              Json::parse(R"([{"id":"fido1","value":"Demo key","type":"fido2"}])"));
    EXPECT_EQ(parsed(post("/adaptauth", Json{{"user_id", "keydemo"}}))["suggested_action"],
              "2ndfactor_password");

    // The key the LogonUI stand-in's sample profile gives the security key signs for it.
    const FidoSigningKey demoKey =
        FidoSigningKey::fromPrivateKeyPem(qvtest::readFile(QVTESTIDP_KEYDEMO_KEY));
    Assertion assertion;
    // The default counter 9 goes with it, which is the value read back at the end.
    assertion.challenge = base64UrlOf(options["challenge"]);
    expectStatus(complete("keydemo", kKeydemoId, answer["session_id"], assertion.response(demoKey)),
                 200, kFound);
    EXPECT_EQ(server_->fidoSignCount("keydemo", kKeydemoId), 9u);

    // The message shows that "demo" exists in the file and merely has no security key.
    expectStatus(post("/fido/login/begin", Json{{"rp_id", "127.0.0.1"}, {"user_id", "demo"}}),
                 404, statusBody("not_found", "No FIDO2 credentials"));
}

// --- Scripted answers ----------------------------------------------------------------------------

Answer answerOf(int status, std::string body, std::optional<std::string> reason = std::nullopt)
{
    // Leaving the reason unset makes the server use the standard phrase for the status. An empty
    // text is a choice of its own and is sent as an empty phrase.
    Answer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.reason = std::move(reason);
    return answer;
}

TEST_F(TestIdpEndpoints, ScriptedAnswersReplaceAnEndpointsOwnForSomeCallsOrAll)
{
    struct Case {
        int status;
        std::string body;
        std::optional<std::string> reason;
        std::string statusLine;
    };
    // The last case has an empty reason, so its status line ends in the space behind 299. The
    // bodies include an empty one and some that are not JSON, since a script may send what the
    // server itself would not.
    const std::vector<Case> cases = {
        {200, "", std::nullopt, "HTTP/1.1 200 OK"},
        {400, R"({"status":"invalid","message":"x"})", std::nullopt, "HTTP/1.1 400 Bad Request"},
        {401, "<html>no</html>", std::nullopt, "HTTP/1.1 401 Unauthorized"},
        {404, R"({"status":"not_found","message":"WRONG"})", std::nullopt,
         "HTTP/1.1 404 Not Found"},
        {503, R"({"status":"unavailable","message":"later"})", std::nullopt,
         "HTTP/1.1 503 Service Unavailable"},
        {302, "", std::nullopt, "HTTP/1.1 302 Found"},
        {500, "oops", std::nullopt, "HTTP/1.1 500 Internal Server Error"},
        {299, "{}", "", "HTTP/1.1 299 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statusLine);
        // The last argument is the number of calls the script serves; with 1 the second request of
        // each turn reaches the server's own answer.
        server_->setEndpointAnswer(Endpoint::Factors, answerOf(c.status, c.body, c.reason), 1);
        const IdpReply reply = get("/users/alice/factors");
        // Takes the head up to its first line end, which is the status line with its reason
        // phrase.
        EXPECT_EQ(reply.head.substr(0, reply.head.find("\r\n")), c.statusLine);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_TRUE(lastRecord().scripted);
        EXPECT_EQ(lastRecord().status, c.status);
        // Used up: the server's own answer again.
        EXPECT_EQ(parsed(get("/users/alice/factors"))["status"], "found");
        EXPECT_FALSE(lastRecord().scripted);
    }

    // Scripts of one endpoint apply in order; kAlways stays until cleared; others are untouched.
    server_->setEndpointAnswer(Endpoint::Adaptive,
                               answerOf(200, R"({"status":"Unknown","message":""})"), 2);
    // Without a number the script stays. It waits behind the one above, so the calls get Unknown
    // twice and disabled from the third on.
    server_->setEndpointAnswer(Endpoint::Adaptive, answerOf(200, R"({"status":"disabled"})"));
    const Json adaptive{{"user_id", "alice"}};
    for (const char* status : {"Unknown", "Unknown", "disabled", "disabled"})
        EXPECT_EQ(parsed(post("/adaptauth", adaptive))["status"], status);
    EXPECT_EQ(parsed(get("/users/alice/factors"))["status"], "found");
    server_->clearEndpointScripts();
    // Clearing the scripts brings back the server's own verdict for the same request.
    EXPECT_EQ(parsed(post("/adaptauth", adaptive))["status"], "Continue");

    // A wrongly signed request gets its 401 and leaves the script for the next call.
    server_->setEndpointAnswer(Endpoint::Factors,
                               answerOf(503, R"({"status":"unavailable","message":""})"), 1);
    // A copy, so that client_ keeps its right key for the call that follows.
    IdpClient wrong = client_;
    wrong.key = {0x01};
    EXPECT_EQ(wrong.call("GET", "/users/alice/factors").status, 401);
    // The script was set for one call, and this is the call that gets it: the signature is checked
    // before a script is used.
    EXPECT_EQ(get("/users/alice/factors").status, 503);
}

TEST_F(TestIdpEndpoints, ScriptsCanBuildOnTheServersOwnAnswer)
{
    // Another cookie before the node cookie; the reference the server issued still polls.
    server_->setEndpointScript(
        Endpoint::PushRequest,
        [](const Exchange& exchange) {
            EXPECT_EQ(exchange.endpoint(), Endpoint::PushRequest);
            EXPECT_NE(exchange.request().body.find("push_accept"), std::string::npos);
            // Asks the server to do its normal work, which issues the reference and sets the node
            // cookie; the script then changes the finished answer.
            Answer answer = exchange.normalAnswer();
            // Put at the front so that the node cookie comes second, and a client that looks at
            // the first cookie alone would miss it.
            answer.headers.insert(answer.headers.begin(), {"Set-Cookie", "lb=7; Path=/"});
            return answer;
        },
        1);
    const IdpReply issued = pushRequest("push_accept");
    EXPECT_EQ(issued.headers("Set-Cookie"),
              (std::vector<std::string>{"lb=7; Path=/",
                                        "INGRESSCOOKIE=node-1; Path=/; Secure; HttpOnly"}));
    const std::string reference = parsed(issued)["reference_id"];
    // The reference from a changed answer is a real one, and its script starts at the first word.
    EXPECT_EQ(parsed(get("/auth/" + reference, "INGRESSCOOKIE=node-1"))["message"], "PENDING");

    // A script that does not ask for the server's answer leaves no trace of it.
    server_->setEndpointAnswer(Endpoint::PushRequest,
                               answerOf(200, R"({"status":"success","message":""})"), 1);
    // No node cookie appears, because the fixed answer replaces the server's and normalAnswer()
    // was not called.
    EXPECT_TRUE(pushRequest("push_accept").headers("Set-Cookie").empty());

    // The server's own answer in other framings.
    struct Framed {
        qvtestserver::Framing framing;
        const char* field;  // the framing field the answer carries, if any
    };
    for (const Framed& f : {Framed{qvtestserver::Framing::Chunked, "Transfer-Encoding"},
                            Framed{qvtestserver::Framing::CloseDelimited, nullptr}}) {
        SCOPED_TRACE(f.field ? f.field : "close-delimited");
        // The lambda refers to the loop variable. That holds because the script serves one call,
        // which is made before the turn ends.
        server_->setEndpointScript(
            Endpoint::Factors,
            [&](const Exchange& exchange) {
                Answer answer = exchange.normalAnswer();
                answer.framing = f.framing;
                return answer;
            },
            1);
        const IdpReply reply = get("/users/alice/factors");
        // Neither framing announces a length: one marks the end with the last chunk, the other by
        // closing the connection.
        EXPECT_FALSE(reply.header("Content-Length"));
        if (f.field != nullptr) {
            EXPECT_EQ(reply.header(f.field), "chunked");
        } else {
            EXPECT_EQ(parsed(reply)["status"], "found");
        }
    }
}

TEST_F(TestIdpEndpoints, ScriptedOversizedSlowAndMissingAnswers)
{
    // The sizes are 8 MiB and one byte more, so a test of a client's limit can have an answer on
    // either side of it. Here it is shown that the server delivers both whole.
    for (const std::size_t size : {std::size_t{8388608}, std::size_t{8388609}}) {
        SCOPED_TRACE(size);
        server_->setEndpointAnswer(Endpoint::Factors, answerOf(200, std::string(size, 'x')), 1);
        const IdpReply reply = get("/users/alice/factors");
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(size));
        EXPECT_EQ(reply.body.size(), size);
    }

    Answer slow = answerOf(200, "{}");
    slow.delay = 300ms;
    server_->setEndpointAnswer(Endpoint::Factors, slow, 1);
    // The steady clock measures real elapsed time, so changes of the system time do not affect it.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(get("/users/alice/factors").status, 200);
    // A lower bound only: a busy machine may take longer, but never less than the delay.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);

    Answer closing;
    closing.closeWithoutAnswer = true;
    server_->setEndpointAnswer(Endpoint::Factors, closing, 1);
    const IdpReply nothing = get("/users/alice/factors");
    // A status of 0 with an empty head is how the client reports a connection that closed without
    // an answer.
    EXPECT_EQ(nothing.status, 0);
    EXPECT_EQ(nothing.head, "");
    EXPECT_EQ(lastRecord().status, 0);
    // The request itself arrived and was verified; what is missing is the answer, hence the
    // recorded status 0.
    EXPECT_TRUE(lastRecord().verified());
}

TEST_F(TestIdpEndpoints, EveryRequestRecordsTheTimeSpentAnsweringItOnceTheAnswerIsOver)
{
    // A server of its own whose configuration delays every probe.
    qvtestidp::ServerConfig config = endpointsConfig();
    // This delay belongs to the configuration and applies by endpoint name, without any script
    // being set.
    config.answerDelays["Probe"] = 150ms;
    // Runs beside the fixture's server and takes over the configuration; a client of its own is
    // needed to reach it.
    qvtestidp::TestIdentityServer configured(std::move(config), qvtest::serverIdentity());
    const IdpClient configuredClient = qvtest::clientFor(configured);

    Answer slow = answerOf(200, "{}");
    slow.delay = 200ms;
    Answer closing;
    closing.closeWithoutAnswer = true;
    closing.delay = 120ms;
    // -1 marks a callback that never ran, because a time spent can be 0 but not negative.
    std::chrono::nanoseconds seenByScript{-1};
    Answer observed = answerOf(200, "{}");
    observed.onAnswered = [&](std::chrono::nanoseconds spent) { seenByScript = spent; };

    struct Case {
        const char* name;
        std::function<void()> request;
        // The server that receives the request, whose records the loop must look at.
        const qvtestidp::TestIdentityServer* server;
        std::chrono::milliseconds atLeast;
    };
    const std::vector<Case> cases = {
        {"scripted delay",
         [&] {
             server_->setEndpointAnswer(Endpoint::Factors, slow, 1);
             EXPECT_EQ(get("/users/alice/factors").status, 200);
         },
         server_.get(), 200ms},
        {"closed without an answer after a delay",
         [&] {
             server_->setEndpointAnswer(Endpoint::Factors, closing, 1);
             EXPECT_EQ(get("/users/alice/factors").status, 0);
         },
         server_.get(), 120ms},
        {"delay of the configuration", [&] { EXPECT_EQ(configuredClient.probe().status, 200); },
         &configured, 150ms},
        {"own answer without delay", [&] { EXPECT_EQ(get("/users/alice/factors").status, 200); },
         server_.get(), 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both servers were created as non-const objects, so removing the const that the table
        // adds is allowed.
        auto& server = const_cast<qvtestidp::TestIdentityServer&>(*c.server);
        // Empties the records first, so that waiting for one answer below means the answer of this
        // case.
        server.clearRequests();
        c.request();
        // The client can have its reply before the server has finished with the request, and the
        // time is recorded at that end. Reading the records without waiting could find the time
        // unset.
        ASSERT_TRUE(server.waitForAnswers(1, 10s));
        const auto records = server.requests();
        ASSERT_EQ(records.size(), 1u);
        ASSERT_TRUE(records[0].timeSpent);
        // Again a lower bound only, so that a slow machine does not fail the test; for the case
        // without a delay it asks merely that a time was recorded and is not negative.
        EXPECT_GE(*records[0].timeSpent, c.atLeast);
    }

    // A script's own callback still hears of the end of its answer, and the observer gets the
    // record with its time.
    std::optional<qvtestidp::RequestRecord> reported;
    // The observer may be called from a thread of the server while this one goes on, so the record
    // is written and read under the lock.
    std::mutex reportedMutex;
    server_->setObserver([&](const qvtestidp::RequestRecord& record) {
        std::lock_guard lock(reportedMutex);
        reported = record;
    });
    server_->clearRequests();
    server_->setEndpointAnswer(Endpoint::Factors, observed, 1);
    EXPECT_EQ(get("/users/alice/factors").status, 200);
    ASSERT_TRUE(server_->waitForAnswers(1, 10s));
    // The observer refers to locals of this test, so it is taken away before they go out of scope.
    server_->setObserver({});
    EXPECT_GE(seenByScript.count(), 0);
    std::lock_guard lock(reportedMutex);
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->endpoint, Endpoint::Factors);
    // The observer and the stored record must give the same time for the request, not two
    // measurements.
    EXPECT_EQ(reported->timeSpent, lastRecord().timeSpent);
}

// The reset page a browser opens: plain HTML outside the API, no signature asked, recorded and
// scriptable like every endpoint.
TEST_F(TestIdpEndpoints, ResetPageServesTheFormAndItsAnswerWithoutASignature)
{
    const std::string caFile = qvtest::TestPki::shared().ca().certPath;
    // Writes the request by hand because the fixture's client would sign it. The length 6 is that
    // of "user=a"; other methods send no body and announce 0.
    const auto request = [&](const std::string& method, const std::string& path) {
        std::string wire = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (method == "POST") wire += "Content-Type: application/x-www-form-urlencoded\r\n";
        wire += "Content-Length: " + std::string(method == "POST" ? "6" : "0") +
                "\r\nConnection: close\r\n\r\n" + (method == "POST" ? "user=a" : "");
        return qvtest::exchangeRaw(server_->port(), true, caFile, wire);
    };

    // The page lies directly under the realm's path, without the version part that the API paths
    // have.
    const IdpReply page = request("GET", "/R/sspr");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>Password reset</title>"), std::string::npos);
    EXPECT_NE(page.body.find("body{margin:0"), std::string::npos);
    EXPECT_NE(page.body.find("width:400px;height:120px;background:#1E6BD6"), std::string::npos);
    // The form posts back to the address it came from, which the POST below then does.
    EXPECT_NE(page.body.find("<form method=\"post\" action=\"/R/sspr\">"), std::string::npos);
    EXPECT_EQ(lastRecord().endpoint, Endpoint::ResetPage);
    // "checked" is false because no signature was looked for, which is different from one that was
    // checked and failed.
    EXPECT_FALSE(lastRecord().checked);

    const IdpReply posted = request("POST", "/R/sspr");
    EXPECT_EQ(posted.status, 200);
    EXPECT_NE(posted.body.find("<title>Password reset requested</title>"), std::string::npos);
    // The body is recorded as it was sent, so a test can see what a browser's form submitted.
    EXPECT_EQ(lastRecord().request.body, "user=a");

    // The reset page refuses other methods with 405, unlike the API paths, which answer a wrong
    // method with 404.
    EXPECT_EQ(request("PUT", "/R/sspr").status, 405);
    // Neither a longer path nor the page's name outside the realm's path leads to the page.
    EXPECT_EQ(request("GET", "/R/sspr/x").status, 404);
    EXPECT_EQ(request("GET", "/sspr").status, 404);

    qvtestserver::Answer scripted;
    scripted.body = "<title>Scripted</title>";
    // Shows that the page takes scripts the same way as the signed endpoints.
    server_->setEndpointAnswer(Endpoint::ResetPage, scripted, 1);
    EXPECT_EQ(request("GET", "/R/sspr").body, "<title>Scripted</title>");
    EXPECT_TRUE(lastRecord().scripted);
    // The endpoint can also be found by its name as text.
    EXPECT_EQ(qvtestidp::endpointNamed("ResetPage"), Endpoint::ResetPage);
}

}  // namespace
