// The proxy switch: one proxy for every request, no bypass list, no credentials.
#pragma once

#include <string>
#include <string_view>

namespace qvcef::policy {

struct ProxyChoice {
    enum Kind { None, Use, Unusable } kind = None;
    std::string url;  // scheme://host[:port], for Use
    bool operator==(const ProxyChoice&) const = default;
};

// Empty: none. Without a scheme: http. User and password dropped. Per-scheme lists ("=", ";") and
// schemes other than http, https, socks4 and socks5: unusable.
ProxyChoice proxyChoice(std::string_view text);

}  // namespace qvcef::policy
