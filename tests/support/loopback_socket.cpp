/*
 * Opens IPv4 TCP sockets on the loopback address, for listening, connecting or finding a free
 * port. Listeners bind to port 0, so a caller reads the real port back with localPort before a
 * client can connect. A failed step closes its descriptor before throwing.
 */
#include "tests/support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace qvtest {
namespace {

sockaddr_in loopbackAddress(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

int newSocket()
{
    // Close-on-exec keeps programs the tests start from inheriting the socket and holding its port
    // or connection open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    return fd;
}

// A socket bound to 127.0.0.1 at a port the system picks.
int boundToLoopback()
{
    const int fd = newSocket();
    // Port 0 makes bind choose a free port, which stays reserved while the socket is open.
    const sockaddr_in address = loopbackAddress(0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    return fd;
}

}  // namespace

int listenOnLoopback(int backlog)
{
    const int fd = boundToLoopback();
    if (::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("listen");
    }
    return fd;
}

std::uint16_t localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("getsockname");
    return ntohs(address.sin_port);
}

int connectToLoopback(std::uint16_t port)
{
    const int fd = newSocket();
    const sockaddr_in address = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect to port " + std::to_string(port));
    }
    return fd;
}

std::uint16_t unusedLoopbackPort()
{
    // Bound but never listening; once closed, another process may take the port before the caller
    // uses it.
    const int fd = boundToLoopback();
    try {
        const std::uint16_t port = localPort(fd);
        ::close(fd);
        return port;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace qvtest
