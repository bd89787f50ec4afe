// The URL parser.
//
// A URL matches, as a whole, the pattern (ECMAScript syntax)
//
//   ^ *(((https?)://)?(((([^@:/?# '";|]+)(:([^@:/?# '";|]+))?)@)?([^@:/?# '";|]+)(:([0-9]*))?)
//   (/[^?# ";|]*)?(\?([^# ";|]*))?(#([^ '";|]*))?) *$
//
// (one line without the break), and the fields are its groups 1, 3, 4, 6, 7, 9, 10, 12, 13, 15
// and 17. The parser below finds the same match as a backtracking matcher would, but in one pass
// with no recursion: a regular-expression engine that backtracks by recursion exhausts the stack
// on a URL of some ten thousand characters.
//
// Why a single pass suffices: every repeated part stops at a character that the part after it
// must begin with, so giving back characters never helps, and each repeated part takes all it
// can. Only the optional scheme and user-info may make a difference; they are tried in the order
// a backtracking matcher tries them (with before without, "https" before "http", with password
// before without), and the first combination that lets the rest match wins.
#include "http/url.h"

#include <optional>
#include <string_view>

#include "runtime/error_codes.h"

namespace nc {
namespace {

constexpr std::string_view kNameStops = "@:/?# '\";|";   // end a user, password or host
constexpr std::string_view kPathStops = "?# \";|";
constexpr std::string_view kQueryStops = "# \";|";
constexpr std::string_view kFragmentStops = " '\";|";

// The end of the run of characters from `from` that are none of `stops`.
std::size_t runEnd(std::string_view text, std::size_t from, std::string_view stops)
{
    const std::size_t end = text.find_first_of(stops, from);
    return end == std::string_view::npos ? text.size() : end;
}

std::size_t digitsEnd(std::string_view text, std::size_t from)
{
    while (from < text.size() && text[from] >= '0' && text[from] <= '9') ++from;
    return from;
}

struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;  // begin == end: empty (or absent)
};

struct Parts {
    Span scheme, authority, userinfo, user, password, host, port, path, query, fragment;
};

// Host, port, path, query and fragment from `at` to the end of `body`; false when they do not
// match there.
bool matchFromHost(std::string_view body, std::size_t at, Parts& parts)
{
    std::size_t pos = runEnd(body, at, kNameStops);
    if (pos == at) return false;
    parts.host = {at, pos};
    parts.authority.end = pos;
    if (pos < body.size() && body[pos] == ':') {
        const std::size_t end = digitsEnd(body, pos + 1);
        parts.port = {pos + 1, end};
        parts.authority.end = pos = end;
    }
    if (pos < body.size() && body[pos] == '/') {
        const std::size_t end = runEnd(body, pos + 1, kPathStops);
        parts.path = {pos, end};
        pos = end;
    }
    if (pos < body.size() && body[pos] == '?') {
        const std::size_t end = runEnd(body, pos + 1, kQueryStops);
        parts.query = {pos + 1, end};
        pos = end;
    }
    if (pos < body.size() && body[pos] == '#') {
        const std::size_t end = runEnd(body, pos + 1, kFragmentStops);
        parts.fragment = {pos + 1, end};
        pos = end;
    }
    return pos == body.size();
}

// Everything after the scheme, from `at`: with user-info when that lets the rest match, else
// without it.
std::optional<Parts> matchAuthority(std::string_view body, std::size_t at, Span scheme)
{
    const std::size_t userEnd = runEnd(body, at, kNameStops);
    if (userEnd > at && userEnd < body.size()) {
        Parts parts;
        parts.scheme = scheme;
        parts.authority.begin = at;
        parts.user = {at, userEnd};
        std::size_t atSign = userEnd;
        if (body[userEnd] == ':') {
            atSign = runEnd(body, userEnd + 1, kNameStops);
            parts.password = {userEnd + 1, atSign};
            if (atSign == userEnd + 1) atSign = body.size();  // a password has one character at least
        }
        if (atSign < body.size() && body[atSign] == '@') {
            parts.userinfo = {at, atSign};
            if (matchFromHost(body, atSign + 1, parts)) return parts;
        }
    }
    Parts parts;
    parts.scheme = scheme;
    parts.authority.begin = at;
    if (matchFromHost(body, at, parts)) return parts;
    return std::nullopt;
}

std::optional<Parts> match(std::string_view body)
{
    for (const std::string_view scheme : {"https", "http"}) {
        if (body.substr(0, scheme.size() + 3) != std::string(scheme) + "://") continue;
        if (auto parts = matchAuthority(body, scheme.size() + 3, {0, scheme.size()})) return parts;
    }
    return matchAuthority(body, 0, {});
}

}  // namespace

InvalidUrl::InvalidUrl()
    : InvalidArgument("Url",
                      "Url should be \"[scheme://][user[:password]@]host[:port][/path/to/resource]"
                      "[?query_string][#fragment]\".\n"
                      "The following characters are not allowed: '\";| ",
                      err::QV_HTTP_INVALID_URL)
{
}

Url::Url(const std::string& text)
{
    std::string_view view(text.c_str());  // up to the first NUL
    const std::size_t begin = view.find_first_not_of(' ');
    if (begin == std::string_view::npos) throw InvalidUrl();
    // No part of a URL holds a blank: the URL ends at the first one, and only blanks may follow.
    std::size_t end = view.find(' ', begin);
    if (end == std::string_view::npos) end = view.size();
    if (view.find_first_not_of(' ', end) != std::string_view::npos) throw InvalidUrl();

    const std::string_view body = view.substr(begin, end - begin);
    const std::optional<Parts> parts = match(body);
    if (!parts) throw InvalidUrl();
    const auto part = [body](Span span) {
        return std::string(body.substr(span.begin, span.end - span.begin));
    };
    full = std::string(body);
    scheme = part(parts->scheme);
    authority = part(parts->authority);
    userinfo = part(parts->userinfo);
    user = part(parts->user);
    password = part(parts->password);
    host = part(parts->host);
    port = part(parts->port);
    path = part(parts->path);
    query = part(parts->query);
    fragment = part(parts->fragment);
}

}  // namespace nc
