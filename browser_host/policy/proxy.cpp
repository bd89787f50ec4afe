#include "browser_host/policy/proxy.h"

#include <algorithm>

namespace qvcef::policy {

ProxyChoice proxyChoice(std::string_view text)
{
    if (text.empty()) return {};
    const ProxyChoice unusable{ProxyChoice::Unusable, {}};
    // Chromium's per-scheme lists and anything with blanks or controls are not one proxy.
    if (std::any_of(text.begin(), text.end(), [](unsigned char c) {
            return c == '=' || c == ';' || c == ',' || c <= ' ' || c == 0x7F;
        })) {
        return unusable;
    }
    std::string scheme = "http";
    std::string_view rest = text;
    if (const auto separator = text.find("://"); separator != std::string_view::npos) {
        scheme.assign(text.substr(0, separator));
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
            [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        rest = text.substr(separator + 3);
    }
    if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks5") {
        return unusable;
    }
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The proxy's user and password are never passed on.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    if (authority.empty() || authority.front() == ':') return unusable;
    return {ProxyChoice::Use, scheme + "://" + std::string(authority)};
}

}  // namespace qvcef::policy
