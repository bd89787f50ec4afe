// The proxy switch: one proxy for every request, no bypass list, no credentials.
#pragma once

#include <string>
#include <string_view>

namespace qvcef::policy {

struct ProxyChoice {
    enum Kind { None, Use, Unusable } kind = None;
    std::string url;  // scheme://host:port, for Use
    bool operator==(const ProxyChoice&) const = default;
};

// Empty: none. Without a scheme: http. User and password dropped. Usable only as
// [scheme://][user[:password]@]host[:port][/] with the scheme http, https, socks4 or socks5; the
// host a name of ASCII letters, digits, '-' and '_' in dot-separated labels (a label starting
// "xn--" must be Punycode of a label that is not all ASCII), a dotted quad, or an IPv6 address in
// brackets; the port 1 to 65535 (without one, the scheme's: 80, 443, 1080).
// Everything else (per-scheme lists, escapes, a path, a second port) is unusable: the engine would
// refuse it and go around the proxy.
ProxyChoice proxyChoice(std::string_view text);

}  // namespace qvcef::policy
