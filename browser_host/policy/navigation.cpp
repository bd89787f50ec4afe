#include "browser_host/policy/navigation.h"

#include <algorithm>

namespace qvcef::policy {
namespace {

// ASCII only, whatever the process's locale (the engine's toolkit sets one).
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string lower(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
        [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return result;
}

// The scheme of an address in lower case, or empty when it has none.
std::string schemeOf(std::string_view url)
{
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    if (!isAlpha(static_cast<unsigned char>(url[0]))) return {};
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return {};
    }
    return lower(url.substr(0, colon));
}

// "about:blank" or "about:srcdoc", with nothing but a query or fragment after. The scheme's case
// does not matter; the path is compared as the engine compares it, byte for byte, so
// "about:BLANK" is no empty document of the engine's and is refused like any other address.
bool isEmptyDocument(std::string_view url)
{
    if (schemeOf(url) != "about") return false;
    const std::string_view path = url.substr(url.find(':') + 1);
    for (std::string_view allowed : {"blank", "srcdoc"}) {
        if (!path.starts_with(allowed)) continue;
        const std::string_view rest = path.substr(allowed.size());
        if (rest.empty() || rest.front() == '?' || rest.front() == '#') return true;
    }
    return false;
}

}  // namespace

std::optional<Origin> webOrigin(std::string_view url)
{
    Origin origin;
    origin.scheme = schemeOf(url);
    if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(origin.scheme.size() + 1);
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    // User and password are no part of the origin; the host follows the last '@'.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    origin.host = lower(host);
    origin.port = origin.scheme == "https" ? 443 : 80;
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(),
                                   isDigit)) {
            return std::nullopt;
        }
        origin.port = std::stoi(std::string(port));
        if (origin.port > 65535) return std::nullopt;
    }
    return origin;
}

StartPage startPage(std::string_view url)
{
    if (url == "about:blank" || webOrigin(url)) return {std::string(url), false};
    return {"about:blank", true};
}

bool navigationAllowed(const std::optional<Origin>& startOrigin, std::string_view url)
{
    if (isEmptyDocument(url)) return true;
    if (!startOrigin) return false;
    const auto origin = webOrigin(url);
    return origin && *origin == *startOrigin;
}

}  // namespace qvcef::policy
