// TCP sockets on 127.0.0.1 for the tests' own servers and clients: listening at a port the system
// picks, connecting, and finding a port that nothing listens on. Each throws std::runtime_error
// when the system refuses a step; the sockets are the caller's to close.
#pragma once

#include <cstdint>

namespace qvtest {

// A socket listening on 127.0.0.1 at a port the system picks, with room for `backlog`
// connections that were not accepted yet.
int listenOnLoopback(int backlog);

// The local port of socket `fd`.
std::uint16_t localPort(int fd);

// A socket connected to 127.0.0.1:`port`.
int connectToLoopback(std::uint16_t port);

// A port of 127.0.0.1 that was free a moment ago: the system picked it and it is released again.
std::uint16_t unusedLoopbackPort();

}  // namespace qvtest
