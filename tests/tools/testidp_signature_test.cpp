// The test identity server's checks of API requests over real TLS connections: signatures made
// by the tests' own signer from the wire rules (with a fixed vector computed apart from both),
// the realm as the client's URL gives it, secrets in either case and of odd length, refusals of
// wrong signatures, dates and header forms, the online probe, and several servers and clients at
// once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/tools/testidp_fixture.h"

namespace {

using namespace std::chrono_literals;
using qvtest::IdpClient;
using qvtest::IdpMessage;
using qvtest::IdpReply;
using qvtestidp::Endpoint;
using qvtestidp::ServerConfig;
using qvtestidp::TestIdentityServer;
using Json = nlohmann::json;

// Sends requests signed by the tests' client to a running server and checks two things: the status
// the client gets and the record the server keeps, with its reason for refusing. Most tests go
// through start(), which replaces both the server and the client of the fixture, so client
// settings have to be made after it. Tests with the fixed date below either switch the freshness
// check off or set the simulated clock. That date and the tick count after it are the same instant
// in two notations and must change together.
constexpr char kFixedDate[] = "Sun, 05 Jan 2025 7:03:09.045 GMT";
// 2025-01-05 07:03:09.045 UTC in 100-nanosecond ticks since 1970.
constexpr std::int64_t kFixedDateTicks = 1736060589045LL * 10000;

// Starts from the fixture's configuration, with API id "id1" and path "/R". The factor id "7" is
// the one deliveryBody() asks for. The other two users have no factors; their names hold a blank
// and a single backslash, which a URL must carry percent-encoded.
ServerConfig configWithAlice()
{
    ServerConfig config = qvtest::baseServerConfig();
    config.users["alice"].factors = {R"({"id":"7","value":"+15551234567","capabilities":["sms"]})"};
    config.users["a b"] = {};
    config.users["dom\\u"] = {};
    return config;
}

// The exact bytes matter because they are signed. The JSON library writes members sorted by name,
// here with an indent of four, so the text is the same on each call.
std::string deliveryBody()
{
    return Json{{"factor_id", "7"}, {"type", "sms"}, {"user_id", "alice"}}.dump(4);
}

// Gives these tests a suite name of their own. The inherited set-up and tear-down reset the
// simulated machine, so a clock set in one test does not reach the next.
class TestIdpSignature : public qvtest::TestIdpTest {};

// Checks each request in three stages: the text to sign, where fixed the header made from it, and
// the server's own verdict. A mistake shared by signer and server would still be caught by the
// fixed headers.
TEST_F(TestIdpSignature, FixedVectorsAreSignedAsTheRulesSayAndVerify)
{
    ServerConfig config = configWithAlice();
    // The fixed date lies far outside the five-minute window of a real clock, so each request
    // would be refused with the check on.
    config.checkFreshness = false;
    start(config);
    client_.date = kFixedDate;
    const std::string body = deliveryBody();
    // The fixed headers below were computed over precisely this text. If the body changes, the
    // test stops here and does not report a puzzling signature difference.
    ASSERT_EQ(
        body,
        "{\n    \"factor_id\": \"7\",\n    \"type\": \"sms\",\n    \"user_id\": \"alice\"\n}");

    // One request with the text it must sign to, the expected header where one is fixed, and the
    // status of the answer.
    struct Case {
        const char* name;
        std::string method;
        std::string endpoint;
        std::string body;
        std::string toSign;
        std::string authorization;  // computed apart from the tests' signer; empty: not fixed
        int status;
    };
    // Begins with the line feed after the method and ends without one. "GET" + head +
    // "/users/alice/factors" is thus four lines: method, date, API id and path. A POST or PUT adds
    // a line feed and the body.
    const std::string head = std::string("\n") + kFixedDate + "\nid1\n/R/api/v2";
    // The POST without a body expects 400 although its signature is right: the signature passes,
    // and the request then fails for its missing content.
    const std::vector<Case> cases = {
        {"POST signs the body after a line feed", "POST", "/auth", body,
         "POST" + head + "/auth\n" + body,
         "Basic aWQxOkFZTzNCSS9VVnhqV1NhcG4wWVhNNWIzQzFpb0ZyM21wemtrVUlWcnNVeHM9", 200},
        {"GET signs four lines and no line feed after them", "GET", "/users/alice/factors", "",
         "GET" + head + "/users/alice/factors",
         "Basic aWQxOm9ONm1VYTJWRzg5WW45WCt2UDN1aHp2YnMwR0V5TXY4VGlaRENseXU1MXM9", 200},
        {"POST without a body still ends in a line feed", "POST", "/auth", "",
         "POST" + head + "/auth\n", "", 400},
        {"PUT signs its body", "PUT", "/users/alice/throttle", R"({"user_id":"alice"})",
         "PUT" + head + "/users/alice/throttle\n{\"user_id\":\"alice\"}", "", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const IdpMessage message = client_.make(c.method, c.endpoint, c.body);
        EXPECT_EQ(message.toSign, c.toSign);
        if (!c.authorization.empty()) {
            // Relies on the client putting Authorization first among its headers.
            EXPECT_EQ(message.headers.front().second, c.authorization);
        }
        const IdpReply reply = client_.send(message);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        const auto record = lastRecord();
        // Holds for the 400 as well, because a verified signature and a successful answer are
        // separate matters.
        EXPECT_TRUE(record.verified()) << record.refusal;
        EXPECT_EQ(record.apiId, "id1");
    }
}

// The realm is the last segment of the URL path, or host and port when the path is empty. The
// request target keeps the path as configured, so "/R/" leads to a double slash before "api".
TEST_F(TestIdpSignature, RealmAndSignedPathFollowTheClientUrl)
{
    struct Case {
        const char* urlPath;
        const char* host;
        std::string realm;  // "<port>" stands for the server's port
        std::string target;
    };
    const std::vector<Case> cases = {
        {"/R", "127.0.0.1", "R", "/R/api/v2/users/alice/factors"},
        {"/R/", "127.0.0.1", "R", "/R//api/v2/users/alice/factors"},
        {"/a/R", "127.0.0.1", "R", "/a/R/api/v2/users/alice/factors"},
        {"", "127.0.0.1", "127.0.0.1:<port>", "/api/v2/users/alice/factors"},
        {"", "localhost", "localhost:<port>", "/api/v2/users/alice/factors"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("URL path \"") + c.urlPath + "\" on " + c.host);
        ServerConfig config = configWithAlice();
        config.urlPath = c.urlPath;
        config.host = c.host;
        start(config);
        std::string realm = c.realm;
        if (const auto at = realm.find("<port>"); at != std::string::npos)
            realm.replace(at, 6, std::to_string(server_->port()));
        EXPECT_EQ(server_->realm(), realm);
        EXPECT_EQ(server_->baseUrl(), "https://" + std::string(c.host) + ":" +
                                          std::to_string(server_->port()) + c.urlPath);

        const IdpMessage message = client_.make("GET", "/users/alice/factors");
        EXPECT_EQ(message.target, c.target);
        EXPECT_EQ(client_.send(message).status, 200);
        EXPECT_TRUE(lastRecord().verified()) << lastRecord().refusal;

        // Signed over the URL's whole path instead of its realm.
        IdpClient other = client_;
        // The added "x" makes the realm wrong in each case, also for the empty path, where it
        // becomes "x". The request still goes to the right target, so the signature is what fails.
        other.realm = std::string(c.urlPath) + "x";
        EXPECT_EQ(other.call("GET", "/users/alice/factors").status, 401);
        EXPECT_EQ(lastRecord().refusal, "signature mismatch");
    }
}

// An odd number of digits is read as if a zero stood in front: "abc" is 0a bc. The case with ab 0c
// signs with the other possible reading, a zero put into the last byte, and must be refused.
TEST_F(TestIdpSignature, SecretIsHexadecimalInEitherCaseAndAnOddFirstDigitIsAByte)
{
    struct Case {
        const char* secret;
        std::vector<std::uint8_t> key;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"0a1B", {0x0a, 0x1b}, true},
        {"0A1b", {0x0a, 0x1b}, true},
        {"abc", {0x0a, 0xbc}, true},
        {"ABC", {0x0a, 0xbc}, true},
        {"abc", {0xab, 0x0c}, false},
        {"0a1B", {0x0a, 0x1c}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secret);
        ServerConfig config = configWithAlice();
        config.apiSecrets = {{"id1", c.secret}};
        start(config);
        // Set after start(), which would otherwise overwrite it with a new client.
        client_.key = c.key;
        EXPECT_EQ(client_.call("GET", "/users/alice/factors").status, c.accepted ? 200 : 401);
        EXPECT_EQ(lastRecord().verified(), c.accepted) << lastRecord().refusal;
    }
}

// Signs the usual path and then alters how the target is sent. The server has to get back to the
// signed path, by dropping scheme, host and query but keeping percent-encoding, and decodes the
// user name for the lookup alone.
TEST_F(TestIdpSignature, TargetsAreSignedAsSentAndUsersLookedUpDecoded)
{
    // Plain HTTP, as a request reaches the server through a proxy in absolute form.
    const ServerConfig config = configWithAlice();
    // A local server without a TLS identity. The fixture's own server stays unset in this test, so
    // lastRecord() cannot be used and the records are read from this object.
    TestIdentityServer server(config);
    IdpClient client = qvtest::clientFor(server, "/R", false);
    struct Case {
        const char* name;
        std::string endpoint;
        // Applied after signing, so the signature still covers the target as make() built it.
        std::function<void(IdpMessage&)> change;
    };
    // The absolute form needs the server's port, hence the capture by reference. "a%20b" is signed
    // with its percent sign but finds the user "a b". An empty Cookie header is accepted here,
    // while a missing one is refused in the next test.
    const std::vector<Case> cases = {
        {"origin form", "/users/alice/factors", [](IdpMessage&) {}},
        {"absolute form", "/users/alice/factors",
         [&](IdpMessage& m) {
             m.target = "http://127.0.0.1:" + std::to_string(server.port()) + m.target;
         }},
        {"query left out of the signature", "/users/alice/factors",
         [](IdpMessage& m) { m.target += "?page=1"; }},
        {"user with a blank, signed encoded", "/users/a%20b/factors", [](IdpMessage&) {}},
        {"user with a backslash, signed encoded", "/users/dom%5Cu/factors", [](IdpMessage&) {}},
        {"Host without the port, empty Cookie", "/users/alice/factors",
         [](IdpMessage& m) { m.set("Cookie", ""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IdpMessage message = client.make("GET", c.endpoint);
        c.change(message);
        const IdpReply reply = client.send(message);
        EXPECT_EQ(reply.status, 200) << reply.body;
        const auto record = server.requests().back();
        EXPECT_TRUE(record.verified()) << record.refusal;
        EXPECT_EQ(record.endpoint, Endpoint::Factors);
        // The record keeps the target as it was sent, with host or query, and not the reduced path
        // used for the signature.
        EXPECT_EQ(record.request.target, message.target);
    }
    EXPECT_EQ(server.baseUrl(), "http://127.0.0.1:" + std::to_string(server.port()) + "/R");
}

// Spoils one aspect of a good request per case and checks the reason recorded for it, since the
// status is 401 throughout. At the end, two well-formed variants must pass, which shows that the
// common part of the cases is not what is refused.
TEST_F(TestIdpSignature, RefusesWrongSignaturesDatesAndHeaderFormsWith401)
{
    ServerConfig config = configWithAlice();
    // The server starts with this unusable secret and refuses only requests that name "id2". The
    // users-file parser is stricter and rejects such a secret at once.
    config.apiSecrets["id2"] = "not-hex";
    // Without this, the old fixed date would be refused in each case and hide the reason under
    // test.
    config.checkFreshness = false;
    start(config);
    // The two hooks decide what the signature covers: changes made by "prepare" are signed along
    // with the rest, changes made by "tamper" leave the signature as it was.
    struct Case {
        const char* name;
        std::function<void(IdpClient&)> prepare;   // before signing
        std::function<void(IdpMessage&)> tamper;   // after signing
        std::string refusal;                       // the recorded reason begins with it
    };
    const auto none = [](IdpClient&) {};
    const auto untouched = [](IdpMessage&) {};
    // The returned function outlives this call, so it copies both strings; references to the
    // parameters would dangle.
    const auto header = [](std::string name, std::string value) {
        return [=](IdpMessage& m) { m.set(name, value); };
    };
    const auto dated = [](std::string date) { return [=](IdpClient& c) { c.date = date; }; };
    const auto agent = [](std::string text) { return [=](IdpClient& c) { c.userAgent = text; }; };
    // Ends with the opening parenthesis, so each case supplies the fields, separated by
    // semicolons, and the closing one.
    const std::string product = "Quorvane Velkora for Windows 26.00.02 (";
    // Date forms are set before signing, so their signatures match and the form itself is refused:
    // 5 January 2025 was a Sunday, not a Monday, and February has no 31st. Replacing the date
    // afterwards gives a mismatch, because the date is signed. Accept, Content-Type, Cookie and
    // the like are not part of the signed text, so changing them late leaves the signature right
    // and their own check must catch them.
    const std::vector<Case> cases = {
        {"wrong secret",
         [](IdpClient& c) {
             c.key = {0x0a, 0x1c};
         },
         untouched, "signature mismatch"},
        {"body altered after signing", none,
         [](IdpMessage& m) { m.body.replace(m.body.find("alice"), 5, "alici"); },
         "signature mismatch"},
        {"signed with CR LF", none,
         [](IdpMessage& m) {
             std::string crlf;
             // Turns each line feed into CR LF and signs again with the right key, so the line
             // ends are the one difference.
             for (char ch : m.toSign) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
             m.set("Authorization", qvtest::authorization("id1", {0x0a, 0x1b}, crlf));
         },
         "signature mismatch"},
        {"body line left out of a POST", none,
         [](IdpMessage& m) {
             // Keeps the text up to the end of "/auth", five characters after its start, and so
             // cuts off the line feed and the body. That is how a GET would be signed.
             m.set("Authorization",
                   qvtest::authorization("id1", {0x0a, 0x1b},
                                         m.toSign.substr(0, m.toSign.find("/auth") + 5)));
         },
         "signature mismatch"},
        {"signature of another date", none,
         header("X-QV-Ext-Date", "Mon, 06 Jan 2025 7:03:09.045 GMT"), "signature mismatch"},
        {"unknown API id", [](IdpClient& c) { c.apiId = "id9"; }, untouched,
         "unknown API id \"id9\""},
        {"secret that is not hexadecimal", [](IdpClient& c) { c.apiId = "id2"; }, untouched,
         "the secret of API id \"id2\" is not hexadecimal"},
        {"no Authorization", none, [](IdpMessage& m) { m.remove("Authorization"); },
         "no Authorization header"},
        {"Bearer", none, header("Authorization", "Bearer abc"), "Authorization is not \"Basic"},
        {"credentials not base64", none, header("Authorization", "Basic a*b="),
         "Authorization credentials are not base64"},
        {"credentials without a colon", none, header("Authorization", "Basic aWQx"),
         "Authorization credentials have no \":\""},
        {"no date", none, [](IdpMessage& m) { m.remove("X-QV-Ext-Date"); },
         "no X-QV-Ext-Date header"},
        {"hour padded", dated("Sun, 05 Jan 2025 07:03:09.045 GMT"), untouched, "X-QV-Ext-Date"},
        {"no milliseconds", dated("Sun, 05 Jan 2025 7:03:09 GMT"), untouched, "X-QV-Ext-Date"},
        {"day not padded", dated("Sun, 5 Jan 2025 7:03:09.045 GMT"), untouched, "X-QV-Ext-Date"},
        {"HTTP date", dated("Sun, 05 Jan 2025 07:03:09 GMT"), untouched, "X-QV-Ext-Date"},
        {"UTC instead of GMT", dated("Sun, 05 Jan 2025 7:03:09.045 UTC"), untouched,
         "X-QV-Ext-Date"},
        {"wrong day of the week", dated("Mon, 05 Jan 2025 7:03:09.045 GMT"), untouched,
         "X-QV-Ext-Date"},
        {"day past the month's end", dated("Sat, 31 Feb 2025 7:03:09.045 GMT"), untouched,
         "X-QV-Ext-Date"},
        {"hour 24", dated("Mon, 06 Jan 2025 24:03:09.045 GMT"), untouched, "X-QV-Ext-Date"},
        {"no Content-Type", none, [](IdpMessage& m) { m.remove("Content-Type"); },
         "Content-Type is not application/json"},
        {"Content-Type with a charset", none,
         header("Content-Type", "application/json; charset=utf-8"),
         "Content-Type is not application/json"},
        {"Accept anything", none, header("Accept", "*/*"), "Accept is not application/json"},
        {"no User-Agent", none, [](IdpMessage& m) { m.remove("User-Agent"); },
         "no User-Agent header"},
        {"User-Agent of another product", agent("Quorvane (a; b; (UTC+00:00) UTC; 1.2.3.4; )"),
         untouched, "User-Agent is not"},
        {"User-Agent with four fields", agent(product + "os; pc; (UTC+00:00) UTC; 1.2.3.4)"),
         untouched, "User-Agent has not five fields"},
        {"User-Agent without zone name", agent(product + "os; pc; (UTC+00:00); 1.2.3.4; )"),
         untouched, "User-Agent has no time zone"},
        {"User-Agent zone without minutes", agent(product + "os; pc; (UTC+1) CET; 1.2.3.4; )"),
         untouched, "User-Agent has no time zone"},
        {"User-Agent without address", agent(product + "os; pc; (UTC+00:00) UTC; ; )"), untouched,
         "User-Agent has no network address"},
        {"User-Agent MAC in upper case",
         agent(product + "os; pc; (UTC+00:00) UTC; 1.2.3.4; 00:1A:2B:3C:4D:5E)"), untouched,
         "User-Agent has a MAC address"},
        {"X-Request-ID in upper case",
         [](IdpClient& c) { c.requestId = "3F2B8C1E-9A4D-4E6F-8B7A-1C2D3E4F5A6B"; }, untouched,
         "X-Request-ID is not"},
        {"X-Request-ID of version 1",
         [](IdpClient& c) { c.requestId = "3f2b8c1e-9a4d-1e6f-8b7a-1c2d3e4f5a6b"; }, untouched,
         "X-Request-ID is not"},
        {"no X-Request-ID", none, [](IdpMessage& m) { m.remove("X-Request-ID"); },
         "X-Request-ID is not"},
        {"no Cookie", none, [](IdpMessage& m) { m.remove("Cookie"); }, "no Cookie header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy for each case, so that a changed key, id or date does not carry over to the next.
        IdpClient client = client_;
        // Comes before "prepare", which may replace the date, and both come before make(), which
        // signs.
        client.date = kFixedDate;
        c.prepare(client);
        IdpMessage message = client.make("POST", "/auth", deliveryBody());
        c.tamper(message);
        const IdpReply reply = client.send(message);
        EXPECT_EQ(reply.status, 401);
        const auto record = lastRecord();
        // Together with the last check of this loop, this shows that the 401 came from examining
        // the request and not from an answer prepared by a test.
        EXPECT_TRUE(record.checked);
        EXPECT_TRUE(record.refusal.starts_with(c.refusal)) << record.refusal;
        EXPECT_FALSE(record.scripted);
    }
    // The same request untouched passes, also with an empty MAC and a two-digit hour.
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {kFixedDate, client_.userAgent},
        {"Sun, 05 Jan 2025 17:03:09.045 GMT",
         product + "Windows 10 Pro; PC; (UTC-03:30) NST; fe80::1; )"},
    };
    // The five fields are system, computer, time zone, network address and MAC address. The second
    // pair uses a negative offset with half an hour and an IPv6 address.
    for (const auto& [date, userAgent] : accepted) {
        IdpClient client = client_;
        client.date = date;
        client.userAgent = userAgent;
        EXPECT_EQ(client.call("POST", "/auth", deliveryBody()).status, 200) << lastRecord().refusal;
    }
}

TEST_F(TestIdpSignature, DateMustBeWithinFiveMinutesOfTheMachineClockUnlessSwitchedOff)
{
    // Read once for the whole test. The cases lie a full minute inside or outside the five-minute
    // limit, so the time the test itself takes does not tip them over as long as it stays below a
    // minute.
    const auto now = std::chrono::system_clock::now();
    struct Case {
        const char* name;
        std::chrono::system_clock::time_point signedAt;
        bool fresh;
    };
    const std::vector<Case> cases = {
        {"now", now, true},
        {"four minutes ago", now - 4min, true},
        {"four minutes ahead", now + 4min, true},
        {"six minutes ago", now - 6min, false},
        {"six minutes ahead", now + 6min, false},
    };
    // With the check off, the same dates must all be accepted, including the two six minutes away.
    for (const bool checked : {true, false}) {
        ServerConfig config = configWithAlice();
        config.checkFreshness = checked;
        start(config);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (checked ? ", checked" : ", not checked"));
            client_.date = qvtest::signingDate(c.signedAt);
            const bool accepted = c.fresh || !checked;
            EXPECT_EQ(client_.call("GET", "/users/alice/factors").status, accepted ? 200 : 401);
            if (!accepted) {
                EXPECT_EQ(lastRecord().refusal, "X-QV-Ext-Date \"" + *client_.date +
                                                    "\" is more than 5 minutes from now");
            }
        }
    }

    // The server's clock is the machine's: set to the fixed date, it finds that date fresh.
    start(configWithAlice());
    // Set after the start, so the server has to read the clock for each request. A tick is 100
    // nanoseconds, hence the factor 10000 from milliseconds. The fixture's tear-down puts the
    // clock back.
    qvsim::setSystemTime(kFixedDateTicks);
    client_.date = kFixedDate;
    EXPECT_EQ(client_.call("GET", "/users/alice/factors").status, 200);
    // Six minutes after the clock's 7:03:09.045, one more than allowed.
    client_.date = "Sun, 05 Jan 2025 7:09:09.045 GMT";
    EXPECT_EQ(client_.call("GET", "/users/alice/factors").status, 401);
}

// The first accepted request settles the id for that server. Each round starts a new server, which
// has seen no id yet.
TEST_F(TestIdpSignature, OneClientProcessSendsOneRequestId)
{
    for (const bool same : {true, false}) {
        SCOPED_TRACE(same ? "checked" : "not checked");
        ServerConfig config = configWithAlice();
        config.sameRequestId = same;
        start(config);
        EXPECT_EQ(client_.call("GET", "/users/alice/factors").status, 200);
        EXPECT_EQ(client_.call("GET", "/users/alice/factors").status, 200);
        IdpClient other = client_;
        // A well-formed version 4 id in lower case, so its being different is the only possible
        // reason to refuse it.
        other.requestId = "0b8e1f3c-2d4a-4b6c-9e8f-7a6b5c4d3e2f";
        EXPECT_EQ(other.call("GET", "/users/alice/factors").status, same ? 401 : 200);
        if (same) {
            EXPECT_EQ(lastRecord().refusal,
                      "X-Request-ID differs from the first one, " + client_.requestId);
        }
    }
}

// Covers the probe's path, its count and its prepared answers in turn. The probed path ends in
// exactly one slash: "/R" and "/R/" both give "/R/", and an empty path gives "/".
TEST_F(TestIdpSignature, ProbeNeedsNoSignatureIsCountedAndScriptable)
{
    struct Path {
        const char* urlPath;
        const char* probed;
    };
    for (const Path& p :
         {Path{"/R", "/R/"}, Path{"/R/", "/R/"}, Path{"/a/R", "/a/R/"}, Path{"", "/"}}) {
        SCOPED_TRACE(p.urlPath);
        ServerConfig config = configWithAlice();
        config.urlPath = p.urlPath;
        start(config);
        const IdpReply reply = client_.probe();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.header("Content-Length"), "0");
        EXPECT_EQ(lastRecord().endpoint, Endpoint::Probe);
        EXPECT_EQ(lastRecord().request.target, p.probed);
        // The server did not examine a signature at all, which is different from examining one and
        // passing it.
        EXPECT_FALSE(lastRecord().checked);
        // Elsewhere a HEAD is not the probe.
        EXPECT_EQ(qvtest::exchangeRaw(server_->port(), true, "",
                                      "HEAD /elsewhere/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                      .status,
                  404);
        // Two HEAD requests have reached the server by now; the one to another path got 404 and is
        // not counted.
        EXPECT_EQ(server_->headCount(), 1u);
    }

    start(configWithAlice());
    // An answer prepared for the probe and the status the client should then see.
    struct Scripted {
        const char* name;
        qvtestserver::Answer answer;
        int received;  // 0: nothing came back
    };
    qvtestserver::Answer closing;
    closing.closeWithoutAnswer = true;
    std::vector<Scripted> scripted = {{"closed", closing, 0}};
    for (int status : {302, 199, 400, 404, 500}) {
        qvtestserver::Answer answer;
        answer.status = status;
        scripted.push_back({"status", answer, status});
    }
    for (const Scripted& s : scripted) {
        SCOPED_TRACE(std::string(s.name) + " " + std::to_string(s.received));
        // The last argument limits the prepared answer to one request, so each case begins without
        // leftovers. The ordinary 200 after the loop confirms that the last one was used up too.
        server_->setEndpointAnswer(Endpoint::Probe, s.answer, 1);
        EXPECT_EQ(client_.probe().status, s.received);
        EXPECT_TRUE(lastRecord().scripted);
        EXPECT_EQ(lastRecord().status, s.received);
    }
    EXPECT_EQ(client_.probe().status, 200);
    // Prepared answers count as probes, also the connection closed without one: one closed and
    // five statuses make 6, and the ordinary probe makes 7.
    EXPECT_EQ(server_->headCount(), scripted.size() + 1);

    qvtestserver::Answer slow;
    // Setting the delay alone leaves the status at its default, so the answer is still 200, only
    // later.
    slow.delay = 300ms;
    server_->setEndpointAnswer(Endpoint::Probe, slow, 1);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(client_.probe().status, 200);
    // The steady clock does not jump when the system time is changed. Just the lower bound is
    // tested, as a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
}

// Each thread talks to its own server with the right id, then with the id of the neighbouring
// server. Results are counted while the threads run; the records are examined after all have
// ended.
TEST_F(TestIdpSignature, ServesManyClientsAtOnceAndSeveralServersKeepTheirOwnApiIds)
{
    // Three servers, each with an API id of its own.
    std::vector<std::unique_ptr<TestIdentityServer>> servers;
    std::vector<IdpClient> clients;
    for (int i = 1; i <= 3; ++i) {
        ServerConfig config = configWithAlice();
        const std::string id = "server" + std::to_string(i);
        // For i = 1 the secret is "01ab", which matches the key bytes 01 and ab set below.
        config.apiSecrets = {{id, "0" + std::to_string(i) + "ab"}};
        servers.push_back(std::make_unique<TestIdentityServer>(config, qvtest::serverIdentity()));
        IdpClient client = qvtest::clientFor(*servers.back());
        client.apiId = id;
        client.key = {static_cast<std::uint8_t>(i), 0xab};
        // Keeps clients and servers at the same index, which the check of the records at the end
        // depends on.
        clients.push_back(client);
    }

    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    // Several threads add to it at once. They only count successes, and the comparison is left to
    // the main thread.
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    // The thread number is captured by value, since the loop variable changes while the threads
    // are already running. The vectors are shared by reference and no longer modified.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Eight threads share three clients: threads 0, 3 and 6 use the first. The shared
                // client is const, and changes are made to a copy.
                const IdpClient& own = clients[static_cast<std::size_t>(t % 3)];
                if (own.call("GET", "/users/alice/factors").status == 200) ++answered;
                if (own.probe().status == 200) ++answered;
                // Another server's id is unknown here.
                IdpClient stranger = clients[static_cast<std::size_t>((t + 1) % 3)];
                // Redirects the copy to this thread's server while it keeps the other server's id
                // and key.
                stranger.port = own.port;
                if (stranger.call("GET", "/users/alice/factors").status == 401) ++answered;
            }
        });
    // Must come before the count and the records are read, and before the vector goes away:
    // destroying a thread that was not joined ends the process.
    for (auto& thread : threads) thread.join();
    // Three expected answers per round: 8 * 4 * 3 = 96.
    EXPECT_EQ(answered, kThreads * kRounds * 3);

    std::size_t heads = 0;
    for (std::size_t i = 0; i < servers.size(); ++i) {
        heads += servers[i]->headCount();
        for (const auto& record : servers[i]->requests()) {
            // Probes carry no signature or API id to compare, so they are left to the head count.
            if (record.endpoint == Endpoint::Probe) continue;
            if (record.apiId == clients[i].apiId) {
                EXPECT_TRUE(record.verified()) << record.refusal;
            } else {
                // A record with another id must be a stranger's request, refused for the unknown
                // id and not for a bad signature.
                EXPECT_EQ(record.refusal, "unknown API id \"" + record.apiId + "\"");
            }
        }
    }
    // One probe per thread and round, 8 * 4 = 32, summed over the servers because the threads are
    // spread unevenly: three, three and two.
    EXPECT_EQ(heads, static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
