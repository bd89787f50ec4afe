// Reading the identity server's answers: which bodies are parsed, the text of a member, and the
// program error code of every status, through the mapping itself and through jsonRequest.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "idp/json_response.h"
#include "tests/idp/idp_fixture.h"
#include "tests/support/expect_throws.h"

namespace {

using nc::idp_detail::parseResponse;
using nc::idp_detail::statusToResult;
using qvtest::makeResponse;

// Adds nothing of its own to IdpTest. The makeClient and transport_ that the pipeline tests below
// rely on are inherited.
class ResponseStatusTest : public qvtest::IdpTest {};

// Calls statusToResult directly, so no client or transport takes part. The rows also fix the order
// of the checks: a success text wins over the 503 rule, and the 503 rule wins over the message.
// "success" with 503 gives 0, while "invalid" with "OTP is invalid" gives 1387 on a 503 but 1378
// on a 400.
TEST_F(ResponseStatusTest, EveryStatusMapsToItsCode)
{
    const struct {
        const char* status;
        // Decides the result for password_expired, must_change_password and lock_out, which are
        // listed once with each value: password_expired gives 1382 when false and 0 when true.
        bool v2;
        const char* message;
        int http;
        // 0 means the answer is accepted. 1389 is the fallback for a text that no rule knows, such
        // as "Valid" with a capital or an empty status at HTTP 200.
        int code;
    } cases[] = {
        // Success texts and adaptive verdicts, whatever the HTTP status.
        {"valid", false, "", 200, 0},
        {"found", false, "", 404, 0},
        {"success", false, "", 503, 0},
        {"verified", false, "", 400, 0},
        {"HardStop", false, "", 200, 0},
        {"UnavailableRedirect", true, "", 200, 0},
        {"Continue", false, "", 200, 0},
        {"MediumRiskRedirect", false, "", 200, 0},
        // Every other 503 answer, whatever it says.
        {"invalid", false, "OTP is invalid", 503, 1387},
        {"", false, "", 503, 1387},
        // "invalid" by the start of the message, any letter case.
        {"invalid", false, "OTP is invalid.", 400, 1378},
        {"invalid", false, "otp IS INVALID and more", 400, 1378},
        {"invalid", false, "The OTP is invalid", 400, 1376},
        {"invalid", false, "otp is", 400, 1376},
        {"invalid", false, "User id or password is invalid", 400, 1381},
        {"invalid", false, "Knowledge base answer is incorrect", 400, 1379},
        {"invalid", false, "PIN is invalid", 400, 1380},
        {"invalid", false, "x", 400, 1376},
        {"invalid", false, "", 400, 1376},
        {"invalid_group", false, "", 400, 1377},
        {"account_expired", false, "", 400, 1392},
        // "not_found" with exactly "wrong" lets a wrong answer on the phone through.
        {"not_found", false, "WRONG", 404, 0},
        {"not_found", false, "wrong", 404, 0},
        {"not_found", false, "wrong x", 404, 1375},
        {"not_found", false, "User not found", 404, 1375},
        // Account states: answers on v2, errors on v1.
        {"password_expired", false, "", 200, 1382},
        {"password_expired", true, "", 200, 0},
        {"must_change_password", false, "", 200, 1383},
        {"must_change_password", true, "", 200, 0},
        {"lock_out", false, "", 200, 1384},
        {"lock_out", true, "", 200, 0},
        {"server_error", false, "", 200, 1386},
        {"disabled", false, "", 200, 1385},
        {"authentication_error", true, "", 401, 1338},
        // Exact, case-sensitive texts.
        {"Valid", false, "", 200, 1389},
        {"continue", false, "", 200, 1389},
        {"Unknown", false, "", 200, 1389},
        {"", false, "", 200, 1389},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " / " + c.message + " / " + std::to_string(c.http) +
                     (c.v2 ? " v2" : " v1"));
        EXPECT_EQ(statusToResult(c.status, c.v2, c.message, c.http), c.code);
    }
}

// Of the statuses tried, 200, 400, 404 and 503 have their body parsed, and a body that is not
// strict JSON is refused. 302 and 500 are refused even with well-formed JSON. A 401 yields a fixed
// authentication_error answer in place of its body, so an HTML page or an empty body there is no
// parse error.
TEST_F(ResponseStatusTest, OnlyJsonStatusesAreParsedAndA401IsNeverRead)
{
    const struct {
        int status;
        const char* body;
        const char* json;  // null: refused with 1389
    } cases[] = {
        {200, R"({"status":"valid"})", R"({"status":"valid"})"},
        {400, R"({"status":"invalid"})", R"({"status":"invalid"})"},
        {404, "[1]", "[1]"},
        {503, R"({"status":"success"})", R"({"status":"success"})"},
        {401, "<html>no</html>", R"({"message":"","status":"authentication_error"})"},
        {401, "", R"({"message":"","status":"authentication_error"})"},
        {200, "", nullptr},
        {200, "<html>", nullptr},
        {200, R"({"a":1} // comment)", nullptr},
        {503, "", nullptr},
        {302, R"({"status":"valid"})", nullptr},
        {500, R"({"status":"valid"})", nullptr},
        {204, "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // slotGuard turns an exception into its program error code and otherwise passes on the
        // lambda's return value. When parseResponse throws, the comparisons inside are skipped and
        // the code is checked after the call.
        const int code = nc::idp_detail::slotGuard([&] {
            const auto answer = parseResponse(makeResponse(c.status, c.body, "Reason"));
            EXPECT_EQ(answer.response.status, c.status);
            // Compares the document written out again, not the body received: dump() prints
            // without spaces and with object keys sorted, which is why "message" stands before
            // "status" in the 401 rows.
            EXPECT_EQ(answer.json.dump(), c.json);
            return 0;
        });
        EXPECT_EQ(code, c.json == nullptr ? 1389 : 0);
    }
}

TEST_F(ResponseStatusTest, RefusedAnswersNameTheirStatusAndTheParseError)
{
    qvtest::expectThrows<nc::Exception>(
        [] { parseResponse(makeResponse(302, "", "Found")); },
        "HTTP_REQUEST: Error on request - HTTP response: 302 Found", 1389);

    // Stays empty if nothing is thrown, and the prefix check below then fails, so a missing
    // exception cannot go unnoticed.
    std::string message;
    const auto lines = qvtest::logged([&] {
        try {
            parseResponse(makeResponse(200, "", "OK"));
        } catch (const nc::Exception& e) {
            message = e.what();
        }
    });
    // rfind with position 0 tests only whether the text starts this way. The rest of the parse
    // error is worded by the JSON library and is left unchecked.
    EXPECT_EQ(message.rfind("HTTP_REQUEST: -> 200 OK Invalid JSON parse: [json.exception.parse_error",
                            0),
              0u)
        << message;
    // Stops the test here when nothing was logged, because lines[0] would otherwise read past the
    // end of an empty list.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].level, "ERROR");
    EXPECT_EQ(lines[0].text.rfind("-> 200 OK Exception caught: [json.exception.parse_error", 0),
              0u);
}

// Arrays and objects count towards the same limit. In the mixed rows, [{"a":[{"b": opens four
// levels, so 60 more arrays make 64 and are read, while 61 make 65 and are refused. The row that
// starts with stray closings is no valid JSON either, yet it gets the nesting message, which shows
// that the depth is checked first.
TEST_F(ResponseStatusTest, AnswersNestedDeeperThan64LevelsAreRefusedBeforeTheParse)
{
    // arrays(2) gives "[[]]": well-formed JSON, so depth is the only reason to refuse it.
    const auto arrays = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    const struct {
        std::string body;
        bool read;
    } cases[] = {
        {arrays(64), true},
        {arrays(65), false},
        {R"({"a":)" + arrays(63) + "}", true},
        {R"({"a":)" + arrays(64) + "}", false},
        {R"([{"a":[{"b":)" + arrays(60) + "}]}]", true},
        {R"([{"a":[{"b":)" + arrays(61) + "}]}]", false},
        // Brackets inside strings are text, also after an escaped quote.
        {R"({"m":")" + std::string(1000, '[') + R"("})", true},
        {R"({"m":"\")" + std::string(1000, '{') + R"("})", true},
        // An escaped backslash ends with the string's quote: what follows counts.
        {R"({"m":"\\","a":)" + arrays(64) + "}", false},
        // Closings beyond the openings do not make room for more.
        {"]]]]" + arrays(65), false},
    };
    for (const auto& c : cases) {
        // Some bodies are over a thousand characters long; the start is enough to tell the rows
        // apart.
        SCOPED_TRACE(c.body.substr(0, 80));
        // An empty message after the try block means the body was read. This is how a row that
        // should be refused but is not gets caught below.
        std::string message;
        try {
            parseResponse(makeResponse(200, c.body, "OK"));
        } catch (const nc::Exception& e) {
            EXPECT_EQ(e.getCode(), 1389);
            message = e.what();
        }
        if (c.read)
            EXPECT_EQ(message, "");
        else
            EXPECT_EQ(message, "HTTP_REQUEST: -> 200 OK Invalid JSON parse: JSON nested deeper "
                               "than 64 levels");
    }
}

TEST_F(ResponseStatusTest, MemberTextFollowsTheTextRule)
{
    // The value of "u" is the largest unsigned 64-bit number. It would not survive a conversion
    // through a signed type, so its row shows that unsigned numbers keep their full range.
    const nlohmann::json answer = nlohmann::json::parse(
        R"({"s":"x","t":true,"f":false,"i":-42,"u":18446744073709551615,"d":1.5,
            "n":null,"a":[],"o":{}})");
    const struct {
        const char* member;
        const char* text;
    } cases[] = {
        {"s", "x"},  {"t", "true"}, {"f", "false"},     {"i", "-42"},
        {"u", "18446744073709551615"}, {"d", "1.500000"}, {"missing", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        EXPECT_EQ(nc::idp_detail::memberText(answer, c.member), c.text);
    }
    // A member that is present but null throws, unlike a missing one, which reads as "".
    for (const char* refused : {"n", "a", "o"}) {
        SCOPED_TRACE(refused);
        EXPECT_THROW(nc::idp_detail::memberText(answer, refused), nlohmann::json::type_error);
    }
    // An answer that is not an object has no members, so the lookup gives "" and does not throw.
    EXPECT_EQ(nc::idp_detail::memberText(nlohmann::json::array({1}), "s"), "");
}

// ---- Through the pipeline -----------------------------------------------------------------------

TEST_F(ResponseStatusTest, AnErrorStatusLeavesThePipelineWithItsCodeAndTheRequestSummary)
{
    const auto client = makeClient("https://h/R", "v2");
    // Runs before the handler is replaced, so a request made here does not get the 400 answer
    // meant for jsonRequest.
    client->IsOnline();
    transport_->setHandler([](const nc::http::Request&) {
        return makeResponse(400, R"({"status":"invalid","message":"x"})", "Bad Request");
    });
    // Shared by both checks: the exception puts "API_REQUEST: " before it, the log line four
    // spaces. The rval is 1376 because the message "x" matches none of the known beginnings.
    const std::string text = "POST '/api/v2/auth': (rval=1376, http_code=400, status='invalid', "
                             "message='x')";
    const auto lines = qvtest::logged([&] {
        qvtest::expectThrows<nc::Exception>(
            [&] { client->jsonRequest("/auth", "POST", {{"a", 1}}, false, {}, {}); },
            "API_REQUEST: " + text, 1376);
    });
    // Searches all the captured lines, so the test does not depend on what else is logged or in
    // which order.
    EXPECT_NE(std::find(lines.begin(), lines.end(), qvtest::LogLine{"ERROR", "    " + text}),
              lines.end());
}

// The flag matters only when the status is missing: the same {"key":"K"} gives 0 with it and 1389
// without. A status that is present is mapped even when optional, so "OTP is invalid" still gives
// 1378.
TEST_F(ResponseStatusTest, AnOptionalStatusSkipsTheMappingOnlyWhenTheAnswerHasNone)
{
    // The version matters for the password_expired row, which gives 1382 on v1 but would give 0 on
    // v2.
    const auto client = makeClient("https://h/R", "v1");
    client->IsOnline();
    const struct {
        const char* body;
        bool optional;
        int code;
    } cases[] = {
        {R"({"key":"K"})", true, 0},
        {R"({"key":"K"})", false, 1389},
        {R"({"status":"invalid","message":"OTP is invalid"})", true, 1378},
        {R"({"status":"password_expired"})", true, 1382},
        {"[]", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The handler refers to the current row, so it has to be set anew in each pass before the
        // request goes out.
        transport_->setHandler(
            [&](const nc::http::Request&) { return makeResponse(200, c.body); });
        EXPECT_EQ(nc::idp_detail::slotGuard([&] {
                      client->jsonRequest("/oath", "POST", {{"a", 1}}, c.optional, {}, {});
                      return 0;
                  }),
                  c.code);
    }
}

// The null member here is message, while the status is "valid" and would map to 0 by itself. The
// message is therefore read even for a success, and the library's type error becomes 1137, not the
// 1389 of a refused answer.
TEST_F(ResponseStatusTest, AStatusThatIsNoTextIsAJsonTypeError)
{
    const auto client = makeClient("https://h/R");
    client->IsOnline();
    transport_->setHandler([](const nc::http::Request&) {
        return makeResponse(200, R"({"status":"valid","message":null})");
    });
    // The capture encloses slotGuard, so that lines logged while the exception is turned into a
    // code are included.
    const auto lines = qvtest::logged([&] {
        EXPECT_EQ(nc::idp_detail::slotGuard([&] {
                      client->jsonRequest("/x", "GET", nullptr, false, {}, {});
                      return 0;
                  }),
                  1137);
    });
    ASSERT_FALSE(lines.empty());
    // Checks the last line, so earlier lines from the request itself do not matter.
    EXPECT_EQ(lines.back(),
              (qvtest::LogLine{"ERROR", "std::exception caught: [json.exception.type_error.302] "
                                        "type must be string, but is null"}));
}

}  // namespace
