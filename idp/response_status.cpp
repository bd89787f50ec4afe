// Reading the identity server's answers: the JSON body, the text of its members, and the mapping
// of its "status" (with "message" and the HTTP status) to a program error code.
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "idp/authenticator_impl.h"
#include "idp/json_response.h"
#include "runtime/concat.h"
#include "runtime/secure_buffer.h"
#include "runtime/strings.h"

namespace nc::idp_detail {
namespace {

// These four count as success with either value of the version flag. The match is exact, so
// "Valid" is not one of them.
constexpr std::array<std::string_view, 4> kSuccessStatuses{"valid", "found", "success",
                                                           "verified"};
// Account states that API v2 hands to the endpoint bodies as ordinary answers.
constexpr std::array<std::string_view, 3> kAccountStatuses{"password_expired", "lock_out",
                                                           "must_change_password"};
// statusToResult turns each of these into SUCCESS, "HardStop" and the redirects included, so the
// result code alone does not tell one verdict from another; the status text has to be read for
// that.
constexpr std::array<std::string_view, 14> kAdaptiveVerdicts{
    "Continue",
    "SkipTwoFactor",
    "TwoFactor",
    "Authenticated",
    "HardStop",
    "Redirect",
    "HighUserReputationRedirect",
    "MediumUserReputationRedirect",
    "LowUserReputationRedirect",
    "NoUserReputationRedirect",
    "ExtremeRiskRedirect",
    "HighRiskRedirect",
    "MediumRiskRedirect",
    "UnavailableRedirect",
};

template <std::size_t N>
bool isOneOf(const std::string& text, const std::array<std::string_view, N>& set)
{
    for (std::string_view candidate : set)
        if (text == candidate) return true;
    return false;
}

bool startsWith(const std::string& text, std::string_view prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The parsed body of an answer whose status carries JSON.
bool bodyIsJson(std::int32_t status)
{
    // 401 is absent because parseResponse answers it before asking here; any other status outside
    // this list is refused without looking at its body.
    return status == 200 || status == 400 || status == 404 || status == 503;
}

// The parser's message without the excerpt of the input it ends with ("; last read: '...'"): the
// excerpt can be part of a seed, and the message is logged.
std::string parserMessageWithoutInput(std::string message)
{
    // The cut is made at the first marker, so an excerpt that itself contains the marker text is
    // still dropped whole.
    const std::size_t excerpt = message.find("; last read: ");
    if (excerpt != std::string::npos) message.erase(excerpt);
    return message;
}

// The body that parseResponse could not read, refused with `reason` (logged at ERROR first).
[[noreturn]] void refuseBody(const http::Response& received, const std::string& reason)
{
    logging::error("-> ", received, " Exception caught: ", reason);
    throw Exception(err::QV_AUTH_STATUS_UNKNOWN, "HTTP_REQUEST",
                    concat("-> ", received, " Invalid JSON parse: ", reason));
}

}  // namespace

JsonResponse& JsonResponse::operator=(JsonResponse&& other) noexcept
{
    // Without this test a self-assignment would wipe the very values it is meant to keep.
    if (this == &other) return *this;
    // The values given up here are released by the moves below, so they are wiped first.
    secureZero(response.body.data(), response.body.size());
    wipeStrings(json);
    response = std::move(other.response);
    json = std::move(other.json);
    return *this;
}

JsonResponse::~JsonResponse()
{
    // This also covers the throwing paths of parseResponse, whose local answer is destroyed while
    // the exception leaves.
    secureZero(response.body.data(), response.body.size());
    wipeStrings(json);
}

// Counts open brackets in one pass over the raw text, without building a value or recursing, so
// the scan itself costs no stack on deep input. It does not check that brackets pair up; malformed
// text is left for the parser to reject. With limit 2, "[[1]]" reaches depth 2 and passes, while
// "[[[" reaches 3 and returns true at the third bracket.
bool nestsDeeperThan(std::string_view text, std::size_t limit) noexcept
{
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            // A backslash shields exactly one following character. In "a\"[" the escaped quote
            // does not end the string, so the bracket after it is not counted.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Incremented before the comparison, so exactly `limit` levels are still accepted.
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 condition keeps a stray closing bracket from wrapping the unsigned
            // count.
            --depth;
        }
    }
    return false;
}

std::string jsonText(const nlohmann::json& value)
{
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    // Must come before the signed test, because is_number_integer is also true for unsigned
    // values; 18446744073709551615 read as int64_t would print as -1.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // The first call only measures, the second writes. "%f" always gives six decimals, so 1.5
        // becomes "1.500000".
        const int length = std::snprintf(nullptr, 0, "%f", number);
        std::string text(static_cast<std::size_t>(length), '\0');
        // The extra byte is for the terminating null, which lands on the string's own terminator.
        std::snprintf(text.data(), text.size() + 1, "%f", number);
        return text;
    }
    // null, array, object: the library's own "type must be string, but is ..." error.
    return value.get<std::string>();
}

// A missing member and a value that is no object both give an empty text, but a member that is
// present as null, array or object throws through jsonText.
std::string memberText(const nlohmann::json& object, const char* name)
{
    if (!object.is_object()) return {};
    const auto member = object.find(name);
    if (member == object.end()) return {};
    return jsonText(*member);
}

JsonResponse parseResponse(http::Response response)
{
    // The answer takes over the response before any check, so its destructor wipes the body on
    // every way out.
    JsonResponse answer;
    answer.response = std::move(response);
    // Refers to the moved-to copy; the parameter has been moved from and must not be read below.
    const http::Response& received = answer.response;

    if (received.status == 401) {
        // The body of a 401 is never parsed. The made-up status lets statusToResult map it to
        // QV_HTTP_AUTHENTICATION_ERROR like any status the server sends.
        answer.json = {{"status", "authentication_error"}, {"message", ""}};
        return answer;
    }
    if (!bodyIsJson(received.status))
        throw Exception(err::QV_AUTH_STATUS_UNKNOWN, "HTTP_REQUEST",
                        concat("Error on request - HTTP response: ", received));

    // Refused before the parse: every later walk over the value is bounded by its depth.
    if (nestsDeeperThan(std::string_view(received.body.data(), received.body.size()),
                        kMaxJsonDepth))
        refuseBody(received, concat("JSON nested deeper than ", kMaxJsonDepth, " levels"));
    try {
        // No callback, exceptions on, comments not accepted. An empty body is a parse error too
        // and ends in refuseBody.
        answer.json = nlohmann::json::parse(received.body.begin(), received.body.end(), nullptr,
                                            true, false);
    } catch (const std::exception& e) {
        // The exception refuseBody throws from this handler is not caught by the catch-all below,
        // which belongs to the same try.
        refuseBody(received, parserMessageWithoutInput(e.what()));
    } catch (...) {
        logging::error("-> ", received, " Unknown Exception caught ...");
        throw Exception(err::QV_AUTH_STATUS_UNKNOWN, "HTTP_REQUEST",
                        concat("-> ", received, " Invalid JSON parse ..."));
    }
    return answer;
}

bool isSuccessStatus(const std::string& status, bool versionFlag)
{
    // "lock_out" is a success here only with the flag set; without it statusToResult goes on to
    // QV_AUTH_STATUS_LOCK_OUT.
    return isOneOf(status, kSuccessStatuses) || (versionFlag && isAccountStatus(status));
}

bool isAccountStatus(const std::string& status)
{
    return isOneOf(status, kAccountStatuses);
}

bool isAdaptiveVerdict(const std::string& status)
{
    return isOneOf(status, kAdaptiveVerdicts);
}

std::int32_t statusToResult(const std::string& status, bool versionFlag,
                            const std::string& message, std::int32_t httpStatus)
{
    // Tested before the HTTP status, so "valid" on a 503 is still SUCCESS, while "invalid" on a
    // 503 reports the service as unavailable whatever its message says.
    if (isSuccessStatus(status, versionFlag) || isAdaptiveVerdict(status)) return err::SUCCESS;
    if (httpStatus == 503) return err::QV_AUTH_STATUS_SERVICE_UNAVAILABLE;

    // Only the message is compared without regard to case; the status texts must match exactly.
    const std::string lowerMessage = strings::toLowerAscii(message);
    if (status == "invalid") {
        // Prefix tests let the server append detail: "OTP is invalid. Try again" still gives
        // QV_AUTH_STATUS_INVALID_OTP. A message with none of the four prefixes falls back to the
        // general code.
        if (startsWith(lowerMessage, "otp is invalid")) return err::QV_AUTH_STATUS_INVALID_OTP;
        if (startsWith(lowerMessage, "user id or password is invalid"))
            return err::QV_AUTH_STATUS_INVALID_USER_PASS;
        if (startsWith(lowerMessage, "knowledge base answer is incorrect"))
            return err::QV_AUTH_STATUS_INVALID_KBA;
        if (startsWith(lowerMessage, "pin is invalid")) return err::QV_AUTH_STATUS_INVALID_PIN;
        return err::QV_AUTH_STATUS_INVALID;
    }
    if (status == "invalid_group") return err::QV_AUTH_STATUS_INVALID_GROUP;
    if (status == "account_expired") return err::QV_AUTH_STATUS_ACCOUNT_EXPIRED;
    if (status == "not_found")
        return lowerMessage == "wrong" ? err::SUCCESS : err::QV_AUTH_STATUS_NOT_FOUND;
    // This and the next two account states are reached only with the version flag off, since
    // isSuccessStatus has already accepted them otherwise.
    if (status == "password_expired") return err::QV_AUTH_STATUS_PASS_EXPIRED;
    if (status == "must_change_password") return err::QV_AUTH_STATUS_PASS_MUST_CHANGE;
    if (status == "lock_out") return err::QV_AUTH_STATUS_LOCK_OUT;
    if (status == "server_error") return err::QV_AUTH_STATUS_SERVER_ERROR;
    if (status == "disabled") return err::QV_AUTH_STATUS_DISABLED;
    if (status == "authentication_error") return err::QV_HTTP_AUTHENTICATION_ERROR;
    // An empty or unlisted status ends here.
    return err::QV_AUTH_STATUS_UNKNOWN;
}

}  // namespace nc::idp_detail
