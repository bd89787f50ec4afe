// An HTTP proxy for tests on 127.0.0.1 that records what clients ask of it. It opens CONNECT
// tunnels and forwards absolute-form plain requests ("GET http://127.0.0.1:P/x HTTP/1.1"), both
// only to loopback targets (127.0.0.0/8, "localhost", ::1; names are never resolved): any other
// target is refused with 403 Forbidden, a target that cannot be reached with 502 Bad Gateway, a
// malformed request (or one with more than 64 KiB of head) with 400 Bad Request.
//
// One request per connection. A forwarded request goes to the target exactly as received (request
// line in absolute form, header fields, body) and the target's response comes back as it is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/testserver/header_list.h"

namespace qvtest {

using qvtestserver::HeaderList;

// A request as the proxy read it, recorded also when it was refused (a head that does not parse
// is answered with 400 and not recorded).
struct ProxyRequest {
    std::string requestLine;  // "CONNECT 127.0.0.1:443 HTTP/1.1", without the line end
    std::string method;
    std::string target;       // as on the wire
    HeaderList headers;       // in received order, names in their original case
    std::uint64_t connectionId = 0;  // 1, 2, ... in the order the proxy accepted connections

    std::optional<std::string> header(std::string_view name) const
    {
        return qvtestserver::findHeader(headers, name);
    }
};

// What the proxy does wrong when it answers a CONNECT (forwarded plain requests are unaffected).
struct ProxyFaults {
    // The status of the answer instead of 200 ("Connection established"); with any other status
    // the proxy opens no tunnel and closes the connection after the answer.
    int status = 200;
    // Close the connection after reading the request, sending nothing.
    bool closeWithoutAnswer = false;
    // Waited (real time) after reading the request, before anything else.
    std::chrono::milliseconds delay{0};
    // More than 8192 bytes of header fields in the answer.
    bool overlongHeader = false;
    // Header fields added to the answer.
    HeaderList extraHeaders;
};

class ConnectProxy {
public:
    // Throws std::runtime_error when it cannot listen.
    ConnectProxy();
    // Stops: closes every connection and tunnel, cancels pending delays and joins the threads.
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const;

    // For requests not yet recorded: they must carry
    // "Proxy-Authorization: Basic <base64 of user:password>", or are answered with
    // 407 Proxy Authentication Required and a Proxy-Authenticate field.
    void requireCredentials(const std::string& user, const std::string& password);
    // For requests not yet recorded.
    void setFaults(ProxyFaults faults);

    std::vector<ProxyRequest> requests() const;
    // Whether `count` requests have been recorded, waiting up to `timeout` for them.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    // Connections accepted so far.
    std::size_t connections() const;
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvtest
