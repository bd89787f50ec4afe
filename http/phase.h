// The steps of one asynchronous HTTP exchange. Every log line of an exchange starts with the name
// of the step it is in, and every transport error names the step that failed.
#pragma once

#include <iosfwd>
#include <string>

namespace nc::http::impl {

enum class Phase : int {
    Init = 0,         // the exchange is created
    DnsResolve = 1,   // the host lookup runs
    Setup = 2,        // the lookup succeeded; the TLS server name is being set
    Connect = 3,      // the TCP connection is being opened
    SslProxySend = 4, // the CONNECT request is being written to the proxy
    SslProxyReceive = 5,  // the proxy's answer is being read
    SslHandshake = 6, // the TLS handshake runs
    Send = 7,         // the request is being written
    Receive = 8,      // the response is being read
    Success = 9,      // the response is complete and the socket is shut down
};

// The step's name; "???" for a value outside the enumeration.
const char* phaseName(Phase phase) noexcept;
std::string toString(Phase phase);

std::ostream& operator<<(std::ostream& os, Phase phase);

}  // namespace nc::http::impl
