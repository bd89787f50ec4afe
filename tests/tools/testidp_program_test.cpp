// The test identity server's users file, and the qvtestidp program run as a child process: it
// makes its own CA, serves signed requests over HTTPS to clients that trust that CA, refuses wrong
// signatures, reports requests without their secrets and ends cleanly on SIGTERM and SIGINT.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "oath/oath.h"
#include "runtime/secure_buffer.h"
#include "tests/support/fido_signing.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/program_run.h"
#include "tests/support/secret_scan.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/idp_client.h"
#include "tools/testidp/config_file.h"

namespace {

using namespace std::chrono_literals;
using qvtest::IdpClient;
using qvtest::IdpReply;
using qvtest::ProgramRun;
using qvtest::readFile;
using qvtest::RunningProgram;
using qvtest::writeFile;
using qvtestidp::parseServerConfig;
using Json = nlohmann::json;

// Turns one complete JSON document into the input of two groups of tests. The users-file tests
// dump it to text, parse it and compare the resulting configuration, or change one thing in a
// fresh copy and compare the whole error message. The program tests write it to a temporary
// folder, start the program on it, wait for its "listening" line to learn the URL, send requests,
// and end it with a signal; the exit status and the request lines on standard error are read after
// that. The seed below repeats the "key" of both OATH entries in the document, so the two must
// change together.
constexpr char kSeed[] = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The PEM text is made on the first call and kept for the whole process. The document and the
// later comparison therefore hold the same key, whatever key another FidoSigningKey object would
// have.
const std::string& credentialPublicKey()
{
    static const std::string pem = qvtest::FidoSigningKey().publicKeyPem();
    return pem;
}

// Returns a new document by value, so a test can erase or change members without affecting another
// test or the next case of a table.
Json usersDocument()
{
    // The values are picked to tell cases apart: "c2" has an odd number of digits, one factor id
    // is a number and not a string, and the seed "oath1" carries no token type of its own although
    // totp is expected for it. The credential id contains + and /, the two characters in which
    // standard base64 and base64url differ.
    Json document = Json::parse(R"({
        "apis": {"c1": "5eC13700", "c2": "abc"},
        "realm": "qvrealm",
        "users": {
            "demo": {
                "factors": [
                    {"id": "push1", "value": "Phone", "type": "push_accept"},
                    {"id": "oath1", "value": "App", "type": "oath", "tokentype": "totp"},
                    {"id": 3, "value": "+15551234567", "capabilities": ["sms"]}
                ],
                "password": "Demo-Passw0rd",
                "passcode": "314159",
                "oath": {"oath1": {"key": "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "interval": 30,
                                   "offset": 1, "length": 6},
                         "hotp1": {"key": "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "tokentype": "hotp",
                                   "counter": 4, "offset": 2, "length": 8}},
                "pin": "2468",
                "kba": {"q1": "Blue"},
                "yubikey": ["cccjgjgkhcbb"],
                "fido": [{"id": "ab+/cQ==", "public_key": "", "sign_count": 7}],
                "fido_user_verification": "required",
                "approval_script": ["PENDING", "PENDING", "ACCEPTED"],
                "adaptive": {"status": "TwoFactor", "message": "", "suggested_action": "2ndfactor"},
                "account_state": "lock_out",
                "allow_passcode_reuse": true
            }
        }
    })");
    // The key exists only at run time, so it replaces the empty text after parsing. Dumping the
    // document later escapes the line breaks of the PEM, which could not stand raw inside a JSON
    // string.
    document["users"]["demo"]["fido"][0]["public_key"] = credentialPublicKey();
    return document;
}

// Parses three inputs in turn: the full document, where members left out show their defaults; a
// copy with the top-level members set to other values; and the demo's own file.
TEST(TestIdpUsersFile, ReadsEveryMember)
{
    const qvtestidp::ServerConfig config = parseServerConfig(usersDocument().dump());
    // A "realm" becomes the URL path with a slash put before it: "qvrealm" gives "/qvrealm". A
    // "url_path" is instead kept as written, as the changed copy below shows.
    EXPECT_EQ(config.urlPath, "/qvrealm");
    // The document names no host, versions, freshness or request id flags, API switch or ingress
    // node. The expectations on these members therefore pin the defaults, and changing a default
    // breaks them here.
    EXPECT_EQ(config.host, "127.0.0.1");
    EXPECT_EQ(config.apiSecrets,
              (std::map<std::string, std::string>{{"c1", "5eC13700"}, {"c2", "abc"}}));
    EXPECT_EQ(config.apiVersions, (std::vector<std::string>{"v1", "v2"}));
    EXPECT_TRUE(config.checkFreshness);
    EXPECT_TRUE(config.sameRequestId);
    EXPECT_TRUE(config.apiEnabled);
    EXPECT_EQ(config.ingressNode, "node-1");
    ASSERT_EQ(config.users.size(), 1u);
    const qvtestidp::UserConfig& demo = config.users.at("demo");
    ASSERT_EQ(demo.factors.size(), 3u);
    // Factors are held as JSON text. Comparing parsed values leaves spacing and member order out
    // of it, while the id 3 must still be a number, since JSON 3 and "3" are not equal.
    EXPECT_EQ(Json::parse(demo.factors[2]),
              Json::parse(R"({"id":3,"value":"+15551234567","capabilities":["sms"]})"));
    EXPECT_EQ(demo.password, "Demo-Passw0rd");
    EXPECT_EQ(demo.passcode, "314159");
    const qvtestidp::OathSeed& totp = demo.oath.at("oath1");
    EXPECT_EQ(totp.key, kSeed);
    EXPECT_EQ(totp.tokenType, "totp");
    // The file's "interval" arrives as the period, in seconds; the other seed, which is
    // counter-based, gives none.
    EXPECT_EQ(totp.period, 30);
    EXPECT_EQ(totp.offset, 1);
    EXPECT_EQ(totp.length, 6);
    const qvtestidp::OathSeed& hotp = demo.oath.at("hotp1");
    EXPECT_EQ(hotp.tokenType, "hotp");
    EXPECT_EQ(hotp.counter, 4);
    EXPECT_EQ(hotp.offset, 2);
    EXPECT_EQ(hotp.length, 8);
    EXPECT_EQ(demo.pin, "2468");
    EXPECT_EQ(demo.kba, (std::map<std::string, std::string>{{"q1", "Blue"}}));
    EXPECT_EQ(demo.yubikeyCodes, std::vector<std::string>{"cccjgjgkhcbb"});
    ASSERT_EQ(demo.fido.size(), 1u);
    EXPECT_EQ(demo.fido[0].id, "ab+/cQ==");
    EXPECT_EQ(demo.fido[0].publicKeyPem, credentialPublicKey());
    EXPECT_EQ(demo.fido[0].signCount, 7u);
    EXPECT_EQ(demo.fidoUserVerification, "required");
    EXPECT_EQ(demo.approvalScript, (std::vector<std::string>{"PENDING", "PENDING", "ACCEPTED"}));
    EXPECT_EQ(Json::parse(demo.adaptiveAnswer)["status"], "TwoFactor");
    EXPECT_EQ(demo.accountState, "lock_out");
    EXPECT_TRUE(demo.allowPasscodeReuse);

    // The realm has to go before a URL path is set, because a file with both is refused, as the
    // next test checks.
    Json other = usersDocument();
    other.erase("realm");
    other["url_path"] = "/a/R/";
    other["host"] = "localhost";
    // A braced list holding one string becomes a JSON array of one element here, not a plain
    // string, which is the form the versions need.
    other["versions"] = {"v2"};
    other["check_freshness"] = false;
    other["same_request_id"] = false;
    other["api_enabled"] = false;
    other["ingress_node"] = "";
    // A list of pairs that each begin with a string becomes a JSON object. The 0 shows that a
    // delay of nothing is accepted and still recorded under its endpoint, unlike a delay that is
    // not given.
    other["answer_delays"] = {{"Probe", 150}, {"PushPoll", 0}};
    const qvtestidp::ServerConfig changed = parseServerConfig(other.dump());
    EXPECT_EQ(changed.answerDelays,
              (std::map<std::string, std::chrono::milliseconds>{{"Probe", 150ms},
                                                                {"PushPoll", 0ms}}));
    // This looks at the first configuration again: without "answer_delays" the map is empty, so no
    // endpoint gets an entry with a zero delay.
    EXPECT_TRUE(config.answerDelays.empty());
    EXPECT_EQ(changed.urlPath, "/a/R/");
    EXPECT_EQ(changed.host, "localhost");
    EXPECT_EQ(changed.apiVersions, std::vector<std::string>{"v2"});
    EXPECT_FALSE(changed.checkFreshness);
    EXPECT_FALSE(changed.sameRequestId);
    EXPECT_FALSE(changed.apiEnabled);
    // An empty node is a value of its own. It must not fall back to "node-1", which stands for a
    // missing member.
    EXPECT_EQ(changed.ingressNode, "");

    // The demo's file.
    const qvtestidp::ServerConfig demoFile = qvtestidp::loadServerConfig(QVTESTIDP_DEMO_USERS);
    EXPECT_EQ(demoFile.urlPath, "/qvrealm");
    EXPECT_EQ(demoFile.apiSecrets.size(), 1u);
    EXPECT_EQ(demoFile.users.at("demo").approvalScript,
              (std::vector<std::string>{"PENDING", "PENDING", "ACCEPTED"}));
    // The shared document switches reuse on, so this is the place that shows the flag staying off
    // in the demo's file.
    EXPECT_FALSE(demoFile.users.at("demo").allowPasscodeReuse) << "a passcode is used once";
}

// Each case makes one change to an otherwise valid document, so the message can come from that
// change alone. Messages are compared whole, including the dotted path to the member, and a change
// of wording in the parser has to be repeated here.
TEST(TestIdpUsersFile, RefusesWhatItCannotUseNamingWhere)
{
    // One refusal: the change that spoils a valid document and the exact text the parser must
    // throw for it.
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string message;
    };
    // Several cases sit just past a limit. The counter 4294967296 is 2 to the power of 32, one
    // more than 32 bits hold. In "ab+/cd==" the last character before the fill stands for 29,
    // binary 011101, and its low four bits belong to no byte; they must be zero, as in the valid
    // id, whose Q is 16, binary 010000. "Required" shows that the setting is compared with its
    // case.
    const std::vector<Case> cases = {
        {"misspelt member", [](Json& d) { d["relam"] = "x"; },
         "users file: unknown member \"relam\""},
        {"no API", [](Json& d) { d["apis"] = Json::object(); }, "users file.apis: no API id"},
        {"secret not hexadecimal", [](Json& d) { d["apis"]["c3"] = "xyz"; },
         "users file.apis.c3: the secret is not hexadecimal"},
        {"realm and URL path", [](Json& d) { d["url_path"] = "/R"; },
         "users file: both \"realm\" and \"url_path\""},
        {"flag of the wrong kind", [](Json& d) { d["check_freshness"] = "yes"; },
         "users file.check_freshness: not of the expected kind"},
        {"users not an object", [](Json& d) { d["users"] = Json::array(); },
         "users file.users: not a JSON object"},
        {"misspelt user member", [](Json& d) { d["users"]["demo"]["pim"] = "1"; },
         "users file.users.demo: unknown member \"pim\""},
        {"factors not an array", [](Json& d) { d["users"]["demo"]["factors"] = Json::object(); },
         "users file.users.demo.factors: not a JSON array"},
        {"token type", [](Json& d) { d["users"]["demo"]["oath"]["oath1"]["tokentype"] = "motp"; },
         "users file.users.demo.oath.oath1.tokentype: neither \"totp\" nor \"hotp\""},
        {"seed without key", [](Json& d) { d["users"]["demo"]["oath"]["oath1"].erase("key"); },
         "users file.users.demo.oath.oath1.key: missing"},
        {"reuse flag of the wrong kind",
         [](Json& d) { d["users"]["demo"]["allow_passcode_reuse"] = 1; },
         "users file.users.demo.allow_passcode_reuse: not of the expected kind"},
        {"account state", [](Json& d) { d["users"]["demo"]["account_state"] = "expired"; },
         "users file.users.demo.account_state: not password_expired, must_change_password or "
         "lock_out"},
        {"FIDO member", [](Json& d) { d["users"]["demo"]["fido"][0]["key"] = ""; },
         "users file.users.demo.fido: unknown member \"key\""},
        {"credential without id", [](Json& d) { d["users"]["demo"]["fido"][0].erase("id"); },
         "users file.users.demo.fido.id: missing"},
        {"credential id in base64url",
         [](Json& d) { d["users"]["demo"]["fido"][0]["id"] = "ab-_cQ"; },
         "users file.users.demo.fido.id: not standard base64 with fill"},
        {"credential id with stray bits",
         [](Json& d) { d["users"]["demo"]["fido"][0]["id"] = "ab+/cd=="; },
         "users file.users.demo.fido.id: not standard base64 with fill"},
        {"credential without key",
         [](Json& d) { d["users"]["demo"]["fido"][0].erase("public_key"); },
         "users file.users.demo.fido.public_key: missing"},
        {"credential key not a key",
         [](Json& d) { d["users"]["demo"]["fido"][0]["public_key"] = "-----BEGIN PUBLIC KEY-"; },
         "users file.users.demo.fido.public_key: not a P-256 public key in PEM"},
        {"negative counter", [](Json& d) { d["users"]["demo"]["fido"][0]["sign_count"] = -1; },
         "users file.users.demo.fido.sign_count: not a number from 0 to 4294967295"},
        {"counter beyond 32 bits",
         [](Json& d) { d["users"]["demo"]["fido"][0]["sign_count"] = 4294967296; },
         "users file.users.demo.fido.sign_count: not a number from 0 to 4294967295"},
        {"verification in another case",
         [](Json& d) { d["users"]["demo"]["fido_user_verification"] = "Required"; },
         "users file.users.demo.fido_user_verification: not preferred, required or discouraged"},
        {"delays not an object", [](Json& d) { d["answer_delays"] = Json::array(); },
         "users file.answer_delays: not a JSON object"},
        {"delay of no endpoint", [](Json& d) { d["answer_delays"] = {{"Poll", 5}}; },
         "users file.answer_delays: no endpoint \"Poll\""},
        {"negative delay", [](Json& d) { d["answer_delays"] = {{"Probe", -5}}; },
         "users file.answer_delays.Probe: not a number of milliseconds up to 600000"},
        {"delay as text", [](Json& d) { d["answer_delays"] = {{"Probe", "5"}}; },
         "users file.answer_delays.Probe: not a number of milliseconds up to 600000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json document = usersDocument();
        c.change(document);
        try {
            parseServerConfig(document.dump());
            // Reached when nothing was thrown. The failure does not end the test, so the remaining
            // cases still run and one run shows all mismatches.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Broken JSON must also surface as std::runtime_error. The JSON library's own parse error does
    // not derive from that type, so letting it through unchanged would fail this line.
    EXPECT_THROW(parseServerConfig("{"), std::runtime_error);
    EXPECT_THROW(qvtestidp::loadServerConfig("/nonexistent/users.json"), std::runtime_error);
}

// --- The program ---------------------------------------------------------------------------------

class TestIdpProgram : public testing::Test {
protected:
    // Runs before each test, and each test has a fixture and folder of its own, so a test may
    // overwrite the file. It must do so before it starts the program.
    void SetUp() override { writeFile(usersFile_, usersDocument().dump(4)); }

    // Has to stay the first member: the two paths below are initialised from it, and members are
    // initialised in the order of their declaration.
    qvtest::TempDir folder_;
    const std::string usersFile_ = folder_.file("users.json");
    // Only a path at first; the file comes into being when the program is started with --ca-out.
    const std::string caFile_ = folder_.file("ca.pem");
};

// Reads the program's "listening <URL>" line: the URL.
std::string listeningUrl(RunningProgram& program)
{
    // Waits up to a minute. Tests must pass this point before they connect, because without --port
    // the URL in this line is where they learn the port.
    const auto line = program.readLine(60s);
    if (!line) {
        ADD_FAILURE() << "no listening line; standard error: " << program.wait().err;
        return {};
    }
    EXPECT_TRUE(line->starts_with("listening ")) << *line;
    // "listening " has 10 characters, and the rest is the URL. The check above does not end the
    // test, so a shorter line can get here; the minimum then yields an empty string, where substr
    // would throw for a start beyond the end.
    return line->substr(std::min<std::size_t>(line->size(), 10));
}

// The port of "scheme://127.0.0.1:PORT/path".
std::uint16_t portOf(const std::string& url)
{
    const std::size_t colon = url.rfind(':');
    return static_cast<std::uint16_t>(
        std::stoi(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
}

// A port of 127.0.0.1 that was free a moment ago.
std::uint16_t freePort() { return qvtest::unusedLoopbackPort(); }

// Computes the six-digit code for the current 30-second step: the second 1736060589 divided by 30
// gives step 57868686. Length and interval are those of "oath1" in the document. A code belongs to
// its step, so ask for it right before use.
std::string currentTotp()
{
    nc::SecureBuffer code;
    EXPECT_EQ(
        nc::oath::GenerateOTP(kSeed, 6, static_cast<std::uint64_t>(std::time(nullptr) / 30), &code),
        0);
    return std::string(code.view());
}

// One run of the program takes accepted and refused requests, and only then is its log examined. A
// request added here also appears in that log, where the search for secrets covers it.
TEST_F(TestIdpProgram, ServesSignedRequestsOverHttpsToClientsTrustingItsCa)
{
    RunningProgram program(QVTESTIDP_PROGRAM, {"--users", usersFile_, "--ca-out", caFile_});
    const std::string url = listeningUrl(program);
    ASSERT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
    ASSERT_TRUE(url.ends_with("/qvrealm")) << url;
    // The CA file must be complete once the listening line is out, since clients load it for their
    // first connection.
    EXPECT_NE(readFile(caFile_).find("-----BEGIN CERTIFICATE-----"), std::string::npos);

    IdpClient client;
    client.port = portOf(url);
    client.caFile = caFile_;  // the handshake fails unless the server's certificate chains to it
    client.urlPath = "/qvrealm";
    client.realm = "qvrealm";
    client.apiId = "c1";
    // The secret "5eC13700" as bytes. It ends in a zero byte, so a key handled as text that stops
    // at zero would give another signature.
    client.key = {0x5e, 0xc1, 0x37, 0x00};

    EXPECT_EQ(client.probe().status, 200);
    // Sent as bare text without a signature or API headers: the reset page is answered to a plain
    // browser-like request.
    const IdpReply resetPage = qvtest::exchangeRaw(
        client.port, true, caFile_,
        "GET /qvrealm/sspr HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(resetPage.status, 200);
    EXPECT_NE(resetPage.body.find("<title>Password reset</title>"), std::string::npos);
    const IdpReply factors = client.call("GET", "/users/demo/factors");
    ASSERT_EQ(factors.status, 200) << factors.body;
    EXPECT_EQ(Json::parse(factors.body)["factors"].size(), 3u);

    // A push approved on the third poll, then the throttle reset.
    const IdpReply push = client.call(
        "POST", "/auth",
        Json{{"factor_id", "push1"},
             {"push_accept_details",
              {{"application_description", ""}, {"company_name", ""}, {"enduser_ip", "192.0.2.7"}}},
             {"type", "push_accept"},
             {"user_id", "demo"}}
            .dump(4));
    ASSERT_EQ(push.status, 200) << push.body;
    EXPECT_EQ(push.header("Set-Cookie"), "INGRESSCOOKIE=node-1; Path=/; Secure; HttpOnly");
    const std::string reference = Json::parse(push.body)["reference_id"];
    // Each pass is one poll and uses up one word of the user's approval script, so the number and
    // order of polls matter. The cookie set by the push's answer is sent back with each.
    for (const char* word : {"PENDING", "PENDING", "ACCEPTED"})
        EXPECT_EQ(Json::parse(client.call("GET", "/auth/" + reference, {}, "INGRESSCOOKIE=node-1")
                                  .body)["message"],
                  word);
    EXPECT_EQ(client.call("PUT", "/users/demo/throttle", Json{{"user_id", "demo"}}.dump(4)).status,
              200);

    // A TOTP passcode of now, from the seed; signed with the second id's odd-length secret.
    IdpClient second = client;
    second.apiId = "c2";
    // The secret "abc" is read as if it were 0abc, which gives the bytes 0a and bc.
    second.key = {0x0a, 0xbc};
    // This body is accepted once and then sent again in the refused calls below. Their 401 thus
    // comes from the key, the altered text or the date, and not from an unusable passcode.
    const std::string oath = Json{
        {"factor_id", "oath1"},
        {"token", currentTotp()},
        {"type", "oath"},
        {"user_id", "demo"}}.dump(4);
    const IdpReply valid = second.call("POST", "/auth", oath);
    EXPECT_EQ(valid.status, 200) << valid.body;
    EXPECT_EQ(Json::parse(valid.body)["status"], "valid");

    // Refused: a wrong secret, a body altered after signing, a date outside the window.
    IdpClient wrongSecret = client;
    wrongSecret.key = {0x5e, 0xc1, 0x37, 0x01};
    EXPECT_EQ(wrongSecret.call("POST", "/auth", oath).status, 401);
    qvtest::IdpMessage altered = client.make("POST", "/auth", oath);
    // The replacement has the same length, so the body differs from the signed one in a single
    // character and in nothing else.
    altered.body.replace(altered.body.find("demo"), 4, "dema");
    EXPECT_EQ(client.send(altered).status, 401);
    IdpClient stale = client;
    stale.date = qvtest::signingDate(std::chrono::system_clock::now() - 10min);
    EXPECT_EQ(stale.call("POST", "/auth", oath).status, 401);

    program.signal(SIGTERM);
    const ProgramRun run = program.wait();
    EXPECT_EQ(run.status, 0) << run.err;
    // The listening line was already taken by readLine; this is what followed it on standard
    // output.
    EXPECT_EQ(run.out, "");
    // One line per request, refusals with their reason; no secret of the users file.
    EXPECT_NE(run.err.find("HEAD /qvrealm/ -> 200 (Probe)"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("GET /qvrealm/api/v2/users/demo/factors -> 200 (Factors)"),
              std::string::npos);
    EXPECT_NE(
        run.err.find("POST /qvrealm/api/v2/auth -> 401 (ValidateOath) refused: signature mismatch"),
        std::string::npos);
    EXPECT_NE(run.err.find("more than 5 minutes from now"), std::string::npos);
    // Searching value by value makes a failure name the secret that was found.
    for (const char* secret : {"5eC13700", "Demo-Passw0rd", "314159", "2468", "Blue", kSeed})
        EXPECT_EQ(qvtest::findSecret(run.err, secret), std::string::npos) << secret;
}

// Delays one endpoint and leaves the other alone, then reads both times from the log. The users
// file is rewritten before the start because the program gets its delays from there.
TEST_F(TestIdpProgram, RequestLinesEndWithTheTimeSpentAnswering)
{
    Json document = usersDocument();
    document["answer_delays"] = {{"Probe", 150}};
    writeFile(usersFile_, document.dump(4));
    RunningProgram program(QVTESTIDP_PROGRAM, {"--users", usersFile_, "--plain"});
    const std::string url = listeningUrl(program);
    IdpClient client;
    client.port = portOf(url);
    client.tls = false;
    client.urlPath = "/qvrealm";
    client.realm = "qvrealm";
    client.apiId = "c1";
    client.key = {0x5e, 0xc1, 0x37, 0x00};
    EXPECT_EQ(client.probe().status, 200);
    EXPECT_EQ(client.call("GET", "/users/demo/factors").status, 200);

    // Each line is written once its answer is over, before the program ends on the signal.
    program.signal(SIGTERM);
    const ProgramRun run = program.wait();
    EXPECT_EQ(run.status, 0) << run.err;
    // Finds the request line that begins with the given text and returns its time: "HEAD /qvrealm/
    // -> 200 (Probe) (answered in 150.4 ms)" gives 150.4. The line feed in the closing pattern
    // requires the time to end the line. Without a match the result is empty, and the callers stop
    // the test there.
    const auto spentOn = [&](const std::string& head) -> std::optional<double> {
        const std::size_t at = run.err.find(head + " (answered in ");
        if (at == std::string::npos) return std::nullopt;
        const std::size_t number = at + head.size() + std::string(" (answered in ").size();
        const std::size_t end = run.err.find(" ms)\n", number);
        if (end == std::string::npos) return std::nullopt;
        return std::stod(run.err.substr(number, end - number));
    };
    const auto probe = spentOn("HEAD /qvrealm/ -> 200 (Probe)");
    ASSERT_TRUE(probe) << run.err;
    // The configured delay counts as time spent answering. There is no upper bound, as that would
    // depend on the load of the machine.
    EXPECT_GE(*probe, 150.0);
    const auto factors = spentOn("GET /qvrealm/api/v2/users/demo/factors -> 200 (Factors)");
    ASSERT_TRUE(factors) << run.err;
    EXPECT_GE(*factors, 0.0);
}

TEST_F(TestIdpProgram, ServesPlainHttpOnAGivenPortAndStopsOnEitherSignal)
{
    struct Case {
        bool plain;
        int signal;
    };
    // Together with the HTTPS test above, which ends on SIGTERM, these three cover both signals
    // with and without TLS.
    for (const Case& c : {Case{true, SIGINT}, Case{false, SIGINT}, Case{true, SIGTERM}}) {
        SCOPED_TRACE(std::string(c.plain ? "plain" : "TLS") + ", signal " +
                     std::to_string(c.signal));
        const std::uint16_t port = freePort();
        std::vector<std::string> arguments = {"--users", usersFile_, "--port",
                                              std::to_string(port)};
        if (c.plain) arguments.push_back("--plain");
        RunningProgram program(QVTESTIDP_PROGRAM, arguments);
        const std::string url = listeningUrl(program);
        // One side has to be a std::string, because two character arrays cannot be added.
        EXPECT_EQ(url, (c.plain ? "http" : "https") + std::string("://127.0.0.1:") +
                           std::to_string(port) + "/qvrealm");
        IdpClient client;
        client.port = port;
        client.tls = !c.plain;
        client.urlPath = "/qvrealm";
        // The probe is not signed, so this client needs no API id or key from the users file.
        EXPECT_EQ(client.probe().status, 200);
        program.signal(c.signal);
        // Left to its default action, either signal would kill the process. Status 0 shows that
        // the program caught it and ended by itself.
        EXPECT_EQ(program.wait().status, 0);
    }
}

// Tells two kinds of failure apart by status: 2 with the usage text for a bad command line, 1 with
// a message for a users file that cannot be read or used.
TEST_F(TestIdpProgram, RefusesBadCommandLinesAndUsersFiles)
{
    const std::string broken = folder_.file("broken.json");
    // The API entry is valid, so the misspelt user member is the one thing left to complain about.
    writeFile(broken, R"({"apis": {"a": "0a"}, "users": {"u": {"pim": "1"}}})");
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string err;
    };
    const std::string usage =
        "usage: qvtestidp --users FILE [--port N] [--ca-out PATH] [--plain]\n";
    // Port 65536 is one above the largest 16-bit port, 65535. --ca-out is refused together with
    // --plain, a mode that has no certificate for a CA to vouch for. An option without its value
    // and an unknown option count as usage errors too.
    const std::vector<Case> cases = {
        {{}, 2, usage},
        {{"--users"}, 2, usage},
        {{"--port", "8443"}, 2, usage},
        {{"--users", usersFile_, "--port", "65536"}, 2, usage},
        {{"--users", usersFile_, "--port", "-1"}, 2, usage},
        {{"--users", usersFile_, "--plain", "--ca-out", caFile_}, 2, usage},
        {{"--users", usersFile_, "--verbose", "1"}, 2, usage},
        {{"--users", folder_.file("missing.json")},
         1,
         "qvtestidp: cannot read " + folder_.file("missing.json") + "\n"},
        {{"--users", broken}, 1, "qvtestidp: users file.users.u: unknown member \"pim\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        const ProgramRun run = qvtest::runProgram(QVTESTIDP_PROGRAM, c.arguments);
        EXPECT_EQ(run.status, c.status);
        // No listening line may appear: the program has to refuse before it announces a port.
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

}  // namespace
