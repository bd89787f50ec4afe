// Reading a proxy request's head, and where the request may go.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "tests/support/connect_proxy.h"

namespace qvtest {

// The request in `head` (the request line and the field lines, without the empty line that ends
// them); nothing when it is malformed.
std::optional<ProxyRequest> parseProxyRequest(std::string_view head);

// Whether `request` has "Proxy-Authorization: Basic `credentials`".
bool carriesCredentials(const ProxyRequest& request, std::string_view credentials);

// The endpoint a request may reach, or the status it is refused with (400: malformed target, 403:
// not a loopback address).
struct ProxyTarget {
    int refusal = 0;
    boost::asio::ip::tcp::endpoint endpoint;
};

// The target of a CONNECT ("host:port", "[::1]:port").
ProxyTarget connectTarget(std::string_view authority);
// The target of a forwarded request ("http://host[:port]/path").
ProxyTarget forwardTarget(std::string_view url);

}  // namespace qvtest
