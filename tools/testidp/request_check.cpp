/*
 * Decides whether a signed API request is accepted and, if not, says why in words meant for the
 * server's records. The signature is checked first: the credentials give the API id and MAC, the
 * id gives the secret, and the date, realm path and body give the text whose HMAC must match. The
 * header checks run on a request that passed that stage. Each step returns its reason at once, and
 * an empty string means that nothing was wrong. The first X-Request-ID seen is the one piece of
 * state that changes between requests, and it is guarded by a mutex.
 */
#include "tools/testidp/request_check.h"

#include <openssl/crypto.h>

#include <array>
#include <ctime>
#include <regex>
#include <vector>

#include "runtime/digest.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "tools/testidp/wire_text.h"

namespace qvtestidp {
namespace {

// The positions matter: they are compared with tm_wday (0 is Sunday), as those of kMonths are
// stored in tm_mon (0 is January).
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// 300,000 ms, applied to either side of now; a skew of exactly that much still passes.
constexpr std::int64_t kFreshnessMilliseconds = 5 * 60 * 1000;

// The comparison is exact, case included, so "sun" yields -1 just as an unknown name does.
template <std::size_t N>
int indexOf(const std::array<const char*, N>& names, const std::string& name)
{
    for (std::size_t i = 0; i < N; ++i)
        if (name == names[i]) return static_cast<int>(i);
    return -1;
}

// For these methods the body becomes part of the signed text, even when it is empty.
bool isMethodWithBody(const std::string& method) { return method == "POST" || method == "PUT"; }

// Dividing by 10,000 turns ticks of 100 ns into milliseconds, the unit parseSigningDate returns,
// so that the two can be subtracted.
std::int64_t nowMilliseconds() { return nc::logging::nowTicks() / 10000; }

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "(UTC+hh:mm) zone" with a zone name.
bool isTimeZoneText(const std::string& text)
{
    // Static, so the expression is compiled once. regex_match must cover the whole text, and \S
    // demands a zone name that does not start with a second space.
    static const std::regex form(R"(\(UTC[+-]\d{2}:\d{2}\) \S.*)");
    return std::regex_match(text, form);
}

// Six lower-case two-digit hexadecimal numbers joined by ":".
bool isMacAddress(const std::string& text)
{
    // Six pairs and five colons make 17 characters. The colons then fall on indexes 2, 5, 8, 11
    // and 14, those with remainder 2 modulo 3.
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (i % 3 == 2 ? text[i] != ':' : !isLowerHex(text[i])) return false;
    return true;
}

// The fixed 4 is the UUID version, and 8, 9, a or b is the variant digit; capital letters are
// refused.
bool isRequestId(const std::string& text)
{
    static const std::regex form(
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(text, form);
}

// Why the User-Agent is not "<product> (os; computer; (UTC+hh:mm) zone; address; mac)".
std::string userAgentRefusal(const std::string& userAgent, const std::string& product)
{
    // The prefix ends in "(" and the text must end in ")", so a text that passes both tests is
    // longer than the prefix and the length computed below cannot wrap around.
    const std::string prefix = product + " (";
    if (!userAgent.starts_with(prefix) || !userAgent.ends_with(")"))
        return "User-Agent is not \"" + prefix + "...)\"";
    std::vector<std::string> fields;
    const std::string inside =
        userAgent.substr(prefix.size(), userAgent.size() - prefix.size() - 1);
    // Splits at every "; ". After the last separator find gives npos, and substr then takes
    // whatever is left, possibly nothing: a text ending in "; " yields an empty last field, which
    // is how a missing MAC address still counts as the fifth field.
    for (std::size_t start = 0;;) {
        const std::size_t end = inside.find("; ", start);
        fields.push_back(inside.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 2;
    }
    if (fields.size() != 5) return "User-Agent has not five fields separated by \"; \"";
    if (fields[0].empty()) return "User-Agent has no operating system";
    if (fields[1].empty()) return "User-Agent has no computer name";
    if (!isTimeZoneText(fields[2])) return "User-Agent has no time zone \"(UTC+hh:mm) zone\"";
    if (fields[3].empty()) return "User-Agent has no network address";
    if (!fields[4].empty() && !isMacAddress(fields[4]))
        return "User-Agent has a MAC address not of the form 00:1a:2b:3c:4d:5e";
    return {};
}

// The decimal number of exactly `digits` digits at `text[position]`, or -1.
int digitsAt(const std::string& text, std::size_t position, std::size_t digits)
{
    // Tested before any character is read, so callers may pass positions computed from unverified
    // text. They ask for at most four digits, which an int holds easily.
    if (position + digits > text.size()) return -1;
    int value = 0;
    for (std::size_t i = position; i < position + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> parseSigningDate(const std::string& text)
{
    // "Www, DD Mmm YYYY " is 17 characters, then "H:MM:SS.mmm GMT" or "HH:MM:SS.mmm GMT".
    if (text.size() != 32 && text.size() != 33) return std::nullopt;
    // With at least 32 characters assured, the fixed positions up to the hour can be read
    // directly: day at 5, month name at 8, year at 12, hour at 17.
    const int weekday = indexOf(kDays, text.substr(0, 3));
    const int month = indexOf(kMonths, text.substr(8, 3));
    if (weekday < 0 || text.compare(3, 2, ", ") != 0 || text[7] != ' ' || month < 0 ||
        text[11] != ' ' || text[16] != ' ')
        return std::nullopt;
    const int day = digitsAt(text, 5, 2);
    const int year = digitsAt(text, 12, 4);
    // All but the hour takes 31 characters, so a length of 32 means a one-digit hour and 33 a
    // two-digit one. For "Sun, 05 Jan 2025 7:03:09.045 GMT" hourDigits is 1 and rest is 18, which
    // puts the minutes at 19, the seconds at 22 and the milliseconds at 25.
    const std::size_t hourDigits = text.size() - 31;
    if (hourDigits == 2 && text[17] == '0') return std::nullopt;  // the hour is never padded
    const std::size_t rest = 17 + hourDigits;
    const int hour = digitsAt(text, 17, hourDigits);
    const int minute = digitsAt(text, rest + 1, 2);
    const int second = digitsAt(text, rest + 4, 2);
    const int millisecond = digitsAt(text, rest + 7, 3);
    // A negative value means digitsAt met something other than digits. The day has no upper limit
    // here because the calendar check after timegm catches it: 31 Feb 2025 comes back as 3 March.
    if (day < 1 || year < 0 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59 || millisecond < 0 || text[rest] != ':' || text[rest + 3] != ':' ||
        text[rest + 6] != '.' || text.compare(rest + 10, 4, " GMT") != 0)
        return std::nullopt;

    std::tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    const std::time_t seconds = timegm(&fields);
    // timegm moves a day past the month's end into the next month; such a date does not exist.
    if (fields.tm_mday != day || fields.tm_mon != month || fields.tm_wday != weekday)
        return std::nullopt;
    // timegm reads the fields as UTC, whatever the machine's time zone, and works in whole
    // seconds, so the milliseconds are added here.
    return static_cast<std::int64_t>(seconds) * 1000 + millisecond;
}

RequestCheck::RequestCheck(const ServerConfig& config, std::string realm)
    : config_(config), realm_(std::move(realm))
{
}

// A request with a bad signature never reaches headerRefusal, so it cannot fix the X-Request-ID
// that later requests are held to.
std::string RequestCheck::refusal(const qvtestserver::RecordedRequest& request,
                                  const std::string& path, std::string* apiId)
{
    std::string reason = signatureRefusal(request, path, apiId);
    return reason.empty() ? headerRefusal(request) : reason;
}

std::string RequestCheck::signatureRefusal(const qvtestserver::RecordedRequest& request,
                                           const std::string& path, std::string* apiId) const
{
    const auto authorization = request.header("Authorization");
    if (!authorization) return "no Authorization header";
    if (!authorization->starts_with("Basic ")) return "Authorization is not \"Basic <base64>\"";
    const auto credentials = decodeBase64(authorization->substr(6));
    if (!credentials) return "Authorization credentials are not base64";
    // The last colon separates the two parts, since base64 text contains none; an API id such as
    // "a:b" therefore stays whole. The id is handed out before it is looked up, so that a refused
    // request can still be recorded under it.
    const std::size_t colon = credentials->rfind(':');
    if (colon == std::string::npos) return "Authorization credentials have no \":\"";
    *apiId = credentials->substr(0, colon);
    const std::string mac = credentials->substr(colon + 1);

    const auto secret = config_.apiSecrets.find(*apiId);
    if (secret == config_.apiSecrets.end()) return "unknown API id \"" + *apiId + "\"";
    std::vector<std::uint8_t> key;
    // An empty secret is refused as well, so no request is ever checked with an empty key.
    if (secret->second.empty() || nc::strings::hexDecode(secret->second, &key) != 0)
        return "the secret of API id \"" + *apiId + "\" is not hexadecimal";

    const auto date = request.header("X-QV-Ext-Date");
    if (!date) return "no X-QV-Ext-Date header";
    const auto signedAt = parseSigningDate(*date);
    if (!signedAt) return "X-QV-Ext-Date \"" + *date + "\" is not a signing date";
    if (config_.checkFreshness) {
        const std::int64_t skew = *signedAt - nowMilliseconds();
        if (skew > kFreshnessMilliseconds || skew < -kFreshnessMilliseconds)
            return "X-QV-Ext-Date \"" + *date + "\" is more than 5 minutes from now";
    }

    // The second test keeps a path that merely shares the prefix from passing: with "/qvrealm"
    // configured, "/qvrealmx/api/" leaves "x/api/" and is refused.
    if (!path.starts_with(config_.urlPath) ||
        !path.substr(config_.urlPath.size()).starts_with("/api/"))
        return "path does not begin with \"" + config_.urlPath + "/api/\"";
    // The configured path is replaced by the realm alone: with "/a/R" and realm "R",
    // "/a/R/api/v2/auth" is signed as "/R/api/v2/auth".
    const std::string signedPath = "/" + realm_ + path.substr(config_.urlPath.size());
    // The date goes in exactly as it was received, not as parsed, because the client's MAC covers
    // its own text.
    std::string toSign = request.method + "\n" + *date + "\n" + *apiId + "\n" + signedPath;
    if (isMethodWithBody(request.method)) toSign += "\n" + request.body;

    std::vector<std::uint8_t> digest;
    if (nc::crypto::hmac(nc::crypto::DIGEST_SHA256, key.data(),
                         static_cast<std::int32_t>(key.size()), toSign.data(), toSign.size(),
                         &digest) != 0)
        return "HMAC failed";
    const std::string expected =
        encodeBase64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    // CRYPTO_memcmp takes the same time wherever the first difference lies, but it needs two
    // buffers of equal length, hence the size test before it.
    if (mac.size() != expected.size() ||
        CRYPTO_memcmp(mac.data(), expected.data(), expected.size()) != 0)
        return "signature mismatch";
    return {};
}

std::string RequestCheck::headerRefusal(const qvtestserver::RecordedRequest& request)
{
    // The values must match exactly, so a charset parameter is refused, and requests without a
    // body need the header too.
    if (request.header("Content-Type") != "application/json")
        return "Content-Type is not application/json";
    if (request.header("Accept") != "application/json") return "Accept is not application/json";
    const auto userAgent = request.header("User-Agent");
    if (!userAgent) return "no User-Agent header";
    if (std::string reason = userAgentRefusal(*userAgent, config_.userAgentProduct);
        !reason.empty())
        return reason;
    const auto requestId = request.header("X-Request-ID");
    if (!requestId || !isRequestId(*requestId))
        return "X-Request-ID is not a lower-case version-4 UUID";
    if (config_.sameRequestId) {
        // Requests may be handled at the same time, so reading and setting the first id is one
        // locked step. Nothing resets it during the life of this object, and it is set even if the
        // request then fails the Cookie check.
        std::lock_guard lock(mutex_);
        if (!firstRequestId_) firstRequestId_ = *requestId;
        if (*firstRequestId_ != *requestId)
            return "X-Request-ID differs from the first one, " + *firstRequestId_;
    }
    // The header has to be present; its value is not looked at.
    if (!request.header("Cookie")) return "no Cookie header";
    return {};
}

}  // namespace qvtestidp
