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

// Characters that end a "user:password" before its "@": those a user name cannot hold, except
// the colon.
constexpr std::string_view kUserinfoStops = "@/?# '\";|";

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

std::string hidePasswords(std::string_view text)
{
    std::string shown;
    std::size_t copied = 0;
    for (std::size_t at = text.find('@'); at != std::string_view::npos;
         at = text.find('@', at + 1)) {
        std::size_t userBegin = at;
        while (userBegin > 0 && kUserinfoStops.find(text[userBegin - 1]) == std::string_view::npos)
            --userBegin;
        const std::size_t colon = text.substr(0, at).find(':', userBegin);
        if (colon == std::string_view::npos || colon + 1 == at) continue;  // no password
        shown.append(text.substr(copied, colon + 1 - copied)).append("***");
        copied = at;
    }
    return shown.append(text.substr(copied));
}

}  // namespace nc::http
