// The request pipeline of the identity-server client: what it signs and how, the request it
// builds (URL, headers in order, body), the User-Agent, cookies, and the redacted log lines.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/exceptions.h"
#include "idp/json_response.h"
#include "platform/sim/machine.h"
#include "tests/idp/idp_fixture.h"
#include "tests/support/expect_throws.h"
#include "tests/support/idp_signature.h"

namespace {

using nc::idp_detail::CookieList;
using nc::idp_detail::makeStringToSign;
using qvtest::bodyText;
using qvtest::headerValue;
using qvtest::makeResponse;

// The hour has no leading zero, while minutes and seconds have two digits and milliseconds three.
// The value has to match stopClockAtFixedDate(), so change the two together.
constexpr const char* kDate = "Sun, 05 Jan 2025 7:03:09.045 GMT";

// The Authorization value for API id "id1" and secret "0a1B" (key bytes 0x0A 0x1B).
std::string expectedAuthorization(const std::string& stringToSign)
{
    return qvtest::authorization("id1", {0x0a, 0x1b}, stringToSign);
}

// Stops the simulated system clock at 2025-01-05 07:03:09.045 UTC, a Sunday.
void stopClockAtFixedDate()
{
    std::tm utc{};
    // std::tm counts years from 1900 and months from 0, so 125 and 0 stand for January 2025. The
    // weekday need not be set, because timegm ignores it.
    utc.tm_year = 2025 - 1900;
    utc.tm_mon = 0;
    utc.tm_mday = 5;
    utc.tm_hour = 7;
    utc.tm_min = 3;
    utc.tm_sec = 9;
    // timegm reads the fields as UTC. mktime would apply the time zone of the machine that runs
    // the tests and shift the expected date.
    const std::int64_t seconds = timegm(&utc);
    // The simulated clock counts in units of 100 nanoseconds: 10,000,000 to a second and 10,000 to
    // a millisecond, so the 45 ms add 450,000 units.
    qvsim::setSystemTime(seconds * 10'000'000 + 45 * 10'000);
}

class RequestPipelineTest : public qvtest::IdpTest {};

// ---- Signature ----------------------------------------------------------------------------------

TEST_F(RequestPipelineTest, TheStringToSignHasTheBodyLineOnlyForPostAndPut)
{
    // A POST with an empty body still ends in a line break, which sets it apart from the four-line
    // form. The method is compared by letter case, so "post" is signed without its body, and the
    // body given with GET or HEAD is left out.
    const struct {
        const char* method;
        const char* body;
        const char* expected;
    } cases[] = {
        {"GET", "", "GET\nD\nid1\n/R/api/v2/x"},
        {"GET", "{}", "GET\nD\nid1\n/R/api/v2/x"},
        {"POST", "", "POST\nD\nid1\n/R/api/v2/x\n"},
        {"POST", "{\n    \"a\": 1\n}", "POST\nD\nid1\n/R/api/v2/x\n{\n    \"a\": 1\n}"},
        {"PUT", "{}", "PUT\nD\nid1\n/R/api/v2/x\n{}"},
        {"HEAD", "{}", "HEAD\nD\nid1\n/R/api/v2/x"},
        {"post", "{}", "post\nD\nid1\n/R/api/v2/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.body);
        // The realm is passed without a slash, and the function puts one in front: "R" and
        // "/api/v2/x" give the signed path "/R/api/v2/x".
        EXPECT_EQ(makeStringToSign(c.method, "D", "id1", "R", "/api/v2/x", c.body), c.expected);
    }
}

TEST_F(RequestPipelineTest, APostIsSignedOverTheFixedDateTheRealmPathAndTheIndentedBody)
{
    // The date is read from the clock while the request is built, so the clock has to be stopped
    // before that.
    stopClockAtFixedDate();
    const auto client = makeClient("https://idp.example.com/R", "v2");
    // The members are deliberately not in alphabetical order here: nlohmann::json keeps object
    // keys sorted, so "factor_id" comes first in the text that is sent.
    const nlohmann::json body{{"user_id", "alice"}, {"type", "sms"}, {"factor_id", "f"}};
    client->jsonRequest("/auth", "POST", body, false, {}, {});

    const auto posts = transport_->requests("POST");
    ASSERT_EQ(posts.size(), 1u);
    // Four spaces of indentation and one member to a line. The signature covers these exact bytes,
    // so a change of layout changes the signature as well.
    const std::string sent =
        "{\n    \"factor_id\": \"f\",\n    \"type\": \"sms\",\n    \"user_id\": \"alice\"\n}";
    EXPECT_EQ(bodyText(posts[0]), sent);
    EXPECT_EQ(posts[0].url.full, "https://idp.example.com/R/api/v2/auth");
    EXPECT_EQ(headerValue(posts[0].headers, "X-QV-Ext-Date"), kDate);
    // The signed text is built from the same date and body strings that were just compared with
    // the request. A signature over a second, different reading of the clock or the body would not
    // match.
    EXPECT_EQ(headerValue(posts[0].headers, "Authorization"),
              expectedAuthorization(std::string("POST\n") + kDate + "\nid1\n/R/api/v2/auth\n" +
                                    sent));
}

TEST_F(RequestPipelineTest, AGetIsSignedOverFourLinesAndSendsNoBody)
{
    stopClockAtFixedDate();
    const auto client = makeClient("https://idp.example.com/R", "v1");
    // The null JSON value stands for "no body", and the version given to makeClient decides on the
    // "v1" in the path.
    client->jsonRequest("/users/alice/factors", "GET", nullptr, false, {{"b", "2"}}, {});

    const auto gets = transport_->requests("GET");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_TRUE(gets[0].body.empty());
    // The query is not signed.
    EXPECT_EQ(gets[0].url.full, "https://idp.example.com/R/api/v1/users/alice/factors?b=2");
    // The signed text ends with the path, without a line break after it, and "?b=2" appears in the
    // URL alone.
    EXPECT_EQ(headerValue(gets[0].headers, "Authorization"),
              expectedAuthorization(std::string("GET\n") + kDate +
                                    "\nid1\n/R/api/v1/users/alice/factors"));
}

TEST_F(RequestPipelineTest, ASecretThatIsNotHexadecimalIsRefusedWithoutSending)
{
    // The "x" is not a hexadecimal digit, so the usual "0x" prefix is not accepted in a configured
    // secret.
    const auto client = makeClient(qvtest::configurationFor({{"id1", "0x1B", "https://h/R"}}));
    qvtest::expectThrows<nc::Exception>(
        [&] { client->jsonRequest("/auth", "GET", nullptr, false, {}, {}); },
        "Authenticator makeAuthHeader: Cannot convert Hex to bytes", 1024);
    // Asks for GET requests only, because the online check may already have sent its HEAD, which
    // needs no signature.
    EXPECT_TRUE(transport_->requests("GET").empty());
}

// ---- URL and realm ------------------------------------------------------------------------------

TEST_F(RequestPipelineTest, TheRealmIsTheLastPathSegmentOrTheHost)
{
    const struct {
        const char* host;
        const char* realm;
    } cases[] = {
        {"https://h/R", "R"},
        {"https://h/R/", "R"},
        {"https://h/a/R", "R"},
        {"https://h:8443", "h:8443"},
        {"https://h:8443/", "h:8443"},
        {"h/R", "R"},
        {"/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(nc::idp_detail::parseRealm(c.host), c.realm);
    }
    // A text with no slash at all has no segment to take and is refused. An empty host is refused
    // too, with a message of its own that tells the two cases apart.
    qvtest::expectThrows<nc::Exception>([] { nc::idp_detail::parseRealm("h"); },
                                        "parseRealm: Error looking up realm inside host: \"h\"",
                                        1024);
    qvtest::expectThrows<nc::Exception>([] { nc::idp_detail::parseRealm(""); },
                                        "parseRealm: Parsing host: \"\" is empty", 1024);
}

TEST_F(RequestPipelineTest, TheUrlIsTheHostAndTheApiPathAsTheyStandAndTheSignedPathHasTheRealm)
{
    stopClockAtFixedDate();
    // The URL joins host and path without tidying up, so a configured trailing slash leaves "//"
    // in it. The signed path is built from the realm instead and has a single slash, so it cannot
    // be derived from the URL.
    const struct {
        const char* host;
        const char* url;
        const char* signedPath;
    } cases[] = {
        {"https://h/R", "https://h/R/api/v2/auth", "/R/api/v2/auth"},
        {"https://h/R/", "https://h/R//api/v2/auth", "/R/api/v2/auth"},
        {"https://h:8443", "https://h:8443/api/v2/auth", "/h:8443/api/v2/auth"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto client = makeClient(c.host);
        // MakeRequest builds and signs the request without sending it, so the result can be
        // examined directly.
        const nc::http::Request request = client->MakeRequest("GET", "/api/v2/auth", {}, {}, "");
        EXPECT_EQ(request.url.full, c.url);
        EXPECT_EQ(headerValue(request.headers, "Authorization"),
                  expectedAuthorization(std::string("GET\n") + kDate + "\nid1\n" + c.signedPath));
    }
}

TEST_F(RequestPipelineTest, TheQueryIsSortedByKeyAndAppendedVerbatim)
{
    const auto client = makeClient("https://h/R");
    const nc::http::Request request =
        client->MakeRequest("GET", "/api/v2/x", {{"b", "2"}, {"a", "%41~"}}, {}, "");
    // "%41~" is neither decoded to "A~" nor escaped again to "%2541~". Callers therefore have to
    // pass values that are already escaped for a URL.
    EXPECT_EQ(request.url.full, "https://h/R/api/v2/x?a=%41~&b=2");
}

TEST_F(RequestPipelineTest, AnApiPathWithoutLeadingSlashGetsOne)
{
    const auto client = makeClient("https://h/R");
    EXPECT_EQ(client->MakeRequest("GET", "api/v2/x", {}, {}, "").url.full, "https://h/R/api/v2/x");
    // apiPath() puts "/api/" and the version in front of the endpoint. A client made without a
    // version uses v2.
    EXPECT_EQ(client->apiPath("/auth"), "/api/v2/auth");
    EXPECT_EQ(makeClient("https://h/R", "v1")->apiPath("/auth"), "/api/v1/auth");
}

// ---- Headers ------------------------------------------------------------------------------------

TEST_F(RequestPipelineTest, HeadersComeInTheirFixedOrderWithTheSignedDate)
{
    stopClockAtFixedDate();
    const auto client = makeClient("https://h/R");
    const nc::http::Request request =
        client->MakeRequest("POST", "/api/v2/auth", {}, {}, "{}");

    std::vector<std::string> names;
    for (const auto& header : request.headers) names.push_back(header.first);
    // Comparing the whole list fixes the order and also rules out additional headers.
    EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "User-Agent", "Content-Type",
                                               "Accept", "X-QV-Ext-Date", "X-Request-ID",
                                               "Cookie"}));
    EXPECT_EQ(headerValue(request.headers, "Content-Type"), "application/json");
    EXPECT_EQ(headerValue(request.headers, "Accept"), "application/json");
    EXPECT_EQ(headerValue(request.headers, "X-QV-Ext-Date"), kDate);
    // The Cookie header is present even when there are no cookies, with an empty value.
    EXPECT_EQ(headerValue(request.headers, "Cookie"), "");
    EXPECT_EQ(bodyText(request), "{}");
    EXPECT_EQ(request.timeout, 30);
}

TEST_F(RequestPipelineTest, OneRequestIdServesEveryRequestOnEveryThread)
{
    const auto client = makeClient("https://h/R");
    std::string fromThread;
    // The id is fetched on a second thread first, so an id kept per thread would show up as a
    // difference from the one read below.
    std::thread other([&] {
        fromThread = headerValue(client->MakeRequest("GET", "/x", {}, {}, "").headers,
                                 "X-Request-ID");
    });
    // Joining before the comparison makes the other thread's write to fromThread visible here and
    // keeps the access free of a data race.
    other.join();
    const std::string first = headerValue(client->MakeRequest("GET", "/x", {}, {}, "").headers,
                                          "X-Request-ID");
    // A second client with another server still has to deliver the same id, so the id cannot be
    // stored in the client.
    const std::string second = headerValue(makeClient("https://h/S")->MakeRequest(
                                               "GET", "/x", {}, {}, "").headers,
                                           "X-Request-ID");
    // The pattern is that of a random UUID: the third group starts with the version digit 4 and
    // the fourth with one of 8, 9, a or b for the variant.
    EXPECT_TRUE(std::regex_match(
        first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << first;
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, fromThread);
    EXPECT_EQ(first, nc::idp_detail::processRequestId());
    // requestId() makes a new id on each call, while processRequestId() hands out one fixed id.
    // Headers have to use the latter to stay the same across requests.
    EXPECT_NE(nc::idp_detail::requestId(), nc::idp_detail::requestId());
}

TEST_F(RequestPipelineTest, CookiesAreSentAsNameValuePairsInListOrder)
{
    const auto client = makeClient("https://h/R");
    // Pairs are joined by "; " with nothing after the last one, and a cookie with an empty value
    // keeps its equals sign.
    const struct {
        CookieList cookies;
        const char* expected;
    } cases[] = {
        {{}, ""},
        {{{"INGRESSCOOKIE", "V"}}, "INGRESSCOOKIE=V"},
        {{{"a", "1"}, {"b", ""}}, "a=1; b="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        const nc::http::Request request = client->MakeRequest("GET", "/x", {}, c.cookies, "");
        EXPECT_EQ(headerValue(request.headers, "Cookie"), c.expected);
        EXPECT_EQ(request.headers.back().first, "Cookie");
    }
}

TEST_F(RequestPipelineTest, SetCookieHeadersGiveTheirFirstNameValuePair)
{
    // Attributes after the first semicolon are dropped, and spaces around name and value are
    // trimmed. The header name is matched by letter case, so "set-cookie" gives nothing. "novalue"
    // has no equals sign and "two=a=b" has one too many, so both are skipped, while "empty="
    // yields an empty value.
    const nc::http::Headers headers{
        {"Set-Cookie", " other = 1 ; Path=/"},
        {"set-cookie", "lower=case"},
        {"Set-Cookie", "INGRESSCOOKIE=V; Path=/; Secure; HttpOnly"},
        {"Set-Cookie", "two=a=b; Path=/"},
        {"Set-Cookie", "novalue"},
        {"Set-Cookie", "empty="},
        {"X-Other", "x=y"},
    };
    // The list starts with an entry to show that parsed cookies are appended and existing ones
    // stay in place.
    CookieList cookies{{"kept", "k"}};
    nc::idp_detail::parseSetCookies(headers, &cookies);
    EXPECT_EQ(cookies, (CookieList{{"kept", "k"}, {"other", "1"}, {"INGRESSCOOKIE", "V"},
                                   {"empty", ""}}));
}

// ---- User-Agent ---------------------------------------------------------------------------------

TEST_F(RequestPipelineTest, TheUserAgentDescribesProductMachineZoneAndAddress)
{
    EXPECT_EQ(nc::idp_detail::makeUserAgent(),
              "Quorvane Velkora for Windows 26.00.02 (Windows 10 Pro x64 10.0.19045; WKS-07; "
              "(UTC+00:00) UTC; 192.0.2.7; 00:1a:2b:3c:4d:5e)");
}

TEST_F(RequestPipelineTest, WithoutALocalAddressTheRequestFailsAsUnreachable)
{
    const auto client = makeClient("https://h/R");
    // Runs the online check while the network is still intact, so the failures below come from
    // building the User-Agent.
    client->IsOnline();
    qvsim::NetworkAdapter linkLocalOnly;
    linkLocalOnly.addresses = {"169.254.3.4"};
    qvsim::setNetworkAdapters({linkLocalOnly});
    qvtest::expectThrows<nc::Exception>(
        [&] { client->MakeRequest("GET", "/x", {}, {}, ""); },
        "Authenticator makeUserAgent: GetLocalIPAddress failed", 1327);

    // Here the system call itself fails, and its error decides the code: 4096 is added to the
    // Windows error, so 5 becomes 4101. An adapter list without a usable address gives 1327
    // instead.
    qvsim::injectFailure("GetAdaptersAddresses", 5);
    qvtest::expectThrows<nc::Exception>(
        [&] { client->MakeRequest("GET", "/x", {}, {}, ""); },
        "Authenticator makeUserAgent: GetLocalIPAddress failed", 4096 + 5);
}

// ---- Offline ------------------------------------------------------------------------------------

TEST_F(RequestPipelineTest, WithoutAServerEveryRequestFailsAsUnreachableAndNothingIsSent)
{
    const auto client = makeClient(qvtest::configurationFor({}));
    // At this level the missing server is reported by an exception that carries the code; the
    // endpoint methods return the same number.
    qvtest::expectThrows<nc::http::ConnectionException>(
        [&] { client->jsonRequest("/auth", "POST", {{"a", 1}}, false, {}, {}); },
        "nc::http::Exception: No host available, not IsOnline", 1327);
    EXPECT_TRUE(transport_->requests().empty());
}

// ---- Redaction ----------------------------------------------------------------------------------

TEST_F(RequestPipelineTest, RedactionReplacesSecretMembersAtAnyDepth)
{
    // A secret member is replaced whatever its value is: an object, a number or null. Names are
    // matched by letter case, so "Password" is kept, and "otp" as a plain array element is no
    // member name. An "id" is hidden when the "type" beside it is exactly "public-key". The text
    // is parsed and written again, which sorts the members.
    const struct {
        const char* json;
        const char* logged;
    } cases[] = {
        {"", ""},
        {"<html>denied</html>", "<ERROR: INVALID JSON STRING>"},
        {R"({"otp":"123456","user_id":"alice"})", R"({"otp":"[redacted]","user_id":"alice"})"},
        {R"({"password":{"a":1},"x":[{"token":7},{"key":null}]})",
         R"({"password":"[redacted]","x":[{"token":"[redacted]"},{"key":"[redacted]"}]})"},
        {R"({"currentPassword":"a","newPassword":"b","Password":"c"})",
         R"({"Password":"c","currentPassword":"[redacted]","newPassword":"[redacted]"})"},
        {R"(["otp",{"otp":"1"}])", R"(["otp",{"otp":"[redacted]"}])"},
        {"42", "42"},
        // A security key's assertion as it goes to be checked: every part of it, the credential
        // id under both its names included.
        {R"({"id":"Y3JlZA","rawId":"Y3JlZA","response":{"authenticatorData":"YXV0aA",)"
         R"("clientDataJSON":"Y2xpZW50","signature":"c2ln","userHandle":"dXNlcg"},)"
         R"("session_id":"s","type":"public-key","user_id":"alice"})",
         R"({"id":"[redacted]","rawId":"[redacted]","response":{"authenticatorData":"[redacted]",)"
         R"("clientDataJSON":"[redacted]","signature":"[redacted]","userHandle":"[redacted]"},)"
         R"("session_id":"s","type":"public-key","user_id":"alice"})"},
        // The credentials a server allows are credential ids too; a factor's id is not.
        {R"({"publicKey":{"allowCredentials":[{"id":"Y3JlZA","type":"public-key"}],"rpId":"r"},)"
         R"("factors":[{"id":"f1","type":"fido2"}]})",
         R"({"factors":[{"id":"f1","type":"fido2"}],"publicKey":{"allowCredentials":)"
         R"([{"id":"[redacted]","type":"public-key"}],"rpId":"r"}})"},
        {R"({"id":"f1","type":"Public-Key"})", R"({"id":"f1","type":"Public-Key"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(nc::idp_detail::redactJsonForLog(c.json), c.logged);
    }
}

TEST_F(RequestPipelineTest, RedactionAndWipingReachTheBottomOfAnyDepth)
{
    // A value built in code is held to no depth limit: the walks must not take a call per level.
    const int depth = 100000;
    nlohmann::json value = {{"password", "hunter2"}, {"note", "kept"}};
    // Wraps the value in one more array on each round. Moving it matters: a copy would walk the
    // whole nesting again each time, and 100,000 rounds would take far too long.
    for (int level = 0; level < depth; ++level) value = nlohmann::json::array({std::move(value)});
    // Follows the nesting with a loop down to the innermost object. Both functions below change
    // the value in place, so the pointer stays valid for checking their effect.
    nlohmann::json* bottom = &value;
    while (bottom->is_array()) bottom = &(*bottom)[0];

    nc::idp_detail::redactSecrets(value);
    EXPECT_EQ(*bottom, (nlohmann::json{{"password", "[redacted]"}, {"note", "kept"}}));
    nc::idp_detail::wipeStrings(value);
    // Wiping overwrites the characters and keeps the length, so the four letters of "kept" become
    // four zero bytes.
    EXPECT_EQ((*bottom)["note"], std::string(4, '\0'));

    // Text from outside is held to the answer limit before it is parsed.
    EXPECT_EQ(nc::idp_detail::redactJsonForLog(std::string(depth, '[') + std::string(depth, ']')),
              "<ERROR: INVALID JSON STRING>");
    // A nesting of 64 levels is still parsed and comes back unchanged, so the limit must not be
    // lowered below that.
    EXPECT_EQ(nc::idp_detail::redactJsonForLog(std::string(64, '[') + std::string(64, ']')),
              std::string(64, '[') + std::string(64, ']'));
}

TEST_F(RequestPipelineTest, TheLogShowsBodiesRedactedWhileTheServerGetsTheRealValues)
{
    const auto client = makeClient("https://h/R");
    // Fills the cache before the log is captured, so the lines of the online check do not mix with
    // those of the request.
    client->IsOnline();
    transport_->setHandler([](const nc::http::Request&) {
        return makeResponse(200, R"({"status":"valid","key":"SEEDSEED"})");
    });
    // The number of braces matters: nlohmann::json reads a list of pairs that start with a string
    // as an object. "password" thus becomes an object, and "list" an array that holds one object.
    const nlohmann::json body{{"otp", "123456"},
                              {"password", {{"inner", "pw"}}},
                              {"list", {{{"token", "t0k"}}}},
                              {"user_id", "alice"}};
    const auto lines = qvtest::logged(
        [&] { client->jsonRequest("/otp/validate", "POST", body, false, {}, {}); });

    // Request and response lines both begin with the method and the full URL. The logged JSON is
    // compact, although the body itself goes out indented.
    const std::string request = "POST https://h/R/api/v2/otp/validate";
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        qvtest::LogLine{"DEBUG",
                                        "    " + request +
                                            R"(, content: '{"list":[{"token":"[redacted]"}],)"
                                            R"("otp":"[redacted]","password":"[redacted]",)"
                                            R"("user_id":"alice"}')"}),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        qvtest::LogLine{"DEBUG", "    " + request +
                                                     R"(, response: '{"key":"[redacted]",)"
                                                     R"("status":"valid"}')"}),
              lines.end());
    // Goes through every captured line, so a value that leaks in some other message is found as
    // well.
    for (const auto& line : lines) {
        EXPECT_EQ(line.text.find("123456"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("t0k"), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("SEEDSEED"), std::string::npos) << line.text;
    }
    const auto posts = transport_->requests("POST");
    ASSERT_EQ(posts.size(), 1u);
    // Redaction has to work on a copy: the body that reached the server still equals the original,
    // secrets included.
    EXPECT_EQ(nlohmann::json::parse(bodyText(posts[0])), body);
}

TEST_F(RequestPipelineTest, ARefusedAnswerIsLoggedRawNotAsTheStatusPutInItsPlace)
{
    const auto client = makeClient("https://h/R");
    // Has to come before the handler is set. That handler answers 401 to HEAD as well, so a later
    // check would find the server offline and no GET would be sent. The cached answer serves both
    // cases of the loop.
    client->IsOnline();
    const struct {
        const char* body;
        const char* logged;
    } cases[] = {
        {"", ""},
        {"<html>Unauthorized</html>", "<ERROR: INVALID JSON STRING>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        transport_->setHandler([&](const nc::http::Request&) {
            return makeResponse(401, c.body, "Unauthorized");
        });
        const auto lines = qvtest::logged([&] {
            // slotGuard turns the exception that jsonRequest throws for the refusal into a return
            // code, here 1338 for a 401. The return of 0 would be reached only if the refusal went
            // unnoticed.
            EXPECT_EQ(nc::idp_detail::slotGuard([&] {
                          client->jsonRequest("/x", "GET", nullptr, false, {}, {});
                          return 0;
                      }),
                      1338);
        });
        // The line shows what the server sent: an empty body is logged as empty quotes, and HTML
        // as the marker for text that is not JSON. A status object made up for the caller must not
        // appear here.
        EXPECT_NE(std::find(lines.begin(), lines.end(),
                            qvtest::LogLine{"DEBUG", "    GET https://h/R/api/v2/x, response: '" +
                                                         std::string(c.logged) + "'"}),
                  lines.end());
    }
}

}  // namespace
