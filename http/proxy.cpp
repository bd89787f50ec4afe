#include "http/proxy.h"

#include <utility>

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/strings.h"

namespace nc {
namespace {

bool isAcceptedProxy(const Url& proxy)
{
    // The scheme needs no check: Url only reads "http", "https" or none.
    return !proxy.host.empty() && (proxy.path.empty() || proxy.path == "/") &&
           proxy.query.empty() && proxy.fragment.empty();
}

}  // namespace

ProxyChecker::ProxyChecker(std::optional<Url> proxy) : proxy_(std::move(proxy))
{
    if (!proxy_ || isAcceptedProxy(*proxy_)) return;
    throw InvalidArgument("ProxyChecker",
                          "Proxy URL( " + http::hidePasswords(proxy_->full) +
                              ") should be \"[http://][user[:password]@]host[:port]\"",
                          err::GENERIC_ERROR);
}

ProxyChecker::~ProxyChecker() = default;

std::optional<Url> ProxyChecker::proxy() const { return proxy_; }

std::optional<Url> ProxyChecker::proxyFor(const Url&) const { return std::nullopt; }

BrowserLikeProxyChecker::BrowserLikeProxyChecker(std::optional<Url> proxy,
                                                 std::vector<std::string> bypassPatterns)
    : ProxyChecker(std::move(proxy)), bypassPatterns_(std::move(bypassPatterns))
{
}

BrowserLikeProxyChecker::~BrowserLikeProxyChecker() = default;

std::optional<Url> BrowserLikeProxyChecker::proxyFor(const Url& target) const
{
    if (!proxy_) return std::nullopt;
    for (const std::string& pattern : bypassPatterns_)
        if (http::matchesBypassPattern(target.host, pattern)) return std::nullopt;
    return proxy_;
}

}  // namespace nc

namespace nc::http {
namespace {

// White space as the classic locale knows it.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string lowerCase(std::string text)
{
    return strings::toLowerAscii(std::move(text));
}

// Characters that end the host and port after an "@". When the next of them is another "@", the
// "@" before was part of the password; any other one (or the end) closes the user information.
constexpr std::string_view kHostEnds = "@/?#; \t\n\v\f\r";
// Characters that separate the entries of a proxy list ("http=a:80;https=b:443").
constexpr std::string_view kEntrySeparators = "; \t\n\v\f\r";

bool isSchemeCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '-' || c == '.';
}

// The length of a "scheme://" at the start of `entry`, or 0.
std::size_t schemePrefixLength(std::string_view entry)
{
    std::size_t end = 0;
    while (end < entry.size() && isSchemeCharacter(entry[end])) ++end;
    if (end == 0 || entry.substr(end, 3) != "://") return 0;
    return end + 3;
}

}  // namespace

// The separators are the matches of \s*;\s* from left to right; this finds them in one pass.
std::vector<std::string> splitBypassList(const std::string& text)
{
    std::vector<std::string> patterns;
    std::size_t pieceBegin = 0;
    for (std::size_t semicolon = text.find(';'); semicolon != std::string::npos;
         semicolon = text.find(';', pieceBegin)) {
        std::size_t pieceEnd = semicolon;
        while (pieceEnd > pieceBegin && isSpace(text[pieceEnd - 1])) --pieceEnd;
        patterns.push_back(lowerCase(text.substr(pieceBegin, pieceEnd - pieceBegin)));
        pieceBegin = semicolon + 1;
        while (pieceBegin < text.size() && isSpace(text[pieceBegin])) ++pieceBegin;
    }
    if (patterns.empty() || pieceBegin < text.size())
        patterns.push_back(lowerCase(text.substr(pieceBegin)));
    return patterns;
}

bool matchesBypassPattern(std::string host, const std::string& pattern)
{
    host = lowerCase(std::move(host));
    const std::string_view wanted = pattern;
    if (wanted.starts_with("*.")) return host.ends_with(wanted.substr(1));
    if (wanted.ends_with(".*.*.*")) return host.starts_with(wanted.substr(0, wanted.size() - 5));
    if (wanted.ends_with(".*.*")) return host.starts_with(wanted.substr(0, wanted.size() - 3));
    if (wanted.ends_with(".*")) return host.starts_with(wanted.substr(0, wanted.size() - 1));
    return host == wanted;
}

// The user information of an entry reaches from its start (after a "scheme://") to its last "@"
// before the host: a password may hold any character, "@", "/", ";" and blanks among them, so
// everything up to there is hidden after the user name's ":". Only after the host do "/", "?",
// "#", ";" and blanks end the entry, so that an "@" in a path, or the next entry of a list, is
// left alone. Text before an "@" cannot show where a list entry ends and a password with ";" or a
// blank goes on; such a text is hidden as one user information, which shows less but never a
// password.
std::string hidePasswords(std::string_view text)
{
    std::string shown;
    std::size_t copied = 0;
    std::size_t entry = 0;
    while (entry < text.size()) {
        const std::size_t userBegin = entry + schemePrefixLength(text.substr(entry));
        std::size_t lastAt = text.find('@', userBegin);
        if (lastAt == std::string_view::npos) break;
        std::size_t hostEnd = text.find_first_of(kHostEnds, lastAt + 1);
        while (hostEnd != std::string_view::npos && text[hostEnd] == '@') {
            lastAt = hostEnd;
            hostEnd = text.find_first_of(kHostEnds, lastAt + 1);
        }
        const std::size_t colon = text.substr(0, lastAt).find(':', userBegin);
        if (colon != std::string_view::npos && colon + 1 < lastAt) {
            shown.append(text.substr(copied, colon + 1 - copied)).append("***");
            copied = lastAt;
        }
        if (hostEnd == std::string_view::npos) break;
        const std::size_t entryEnd = text.find_first_of(kEntrySeparators, hostEnd);
        if (entryEnd == std::string_view::npos) break;
        entry = text.find_first_not_of(kEntrySeparators, entryEnd);
        if (entry == std::string_view::npos) break;
    }
    return shown.append(text.substr(copied));
}

}  // namespace nc::http
