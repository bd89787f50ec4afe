#include "tests/http/stalling_tls_server.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tests/support/loopback_socket.h"
#include "tests/support/test_pki.h"

namespace qvtest {
namespace {

// What the answer's head announces, and the part of its body sent before the stall.
constexpr const char* kAnswerHead = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n";
constexpr const char* kAnswerStart = "{\"status\":\"suc";

// A receive buffer this small fills with the first records of a large body.
constexpr int kSmallReceiveBuffer = 4096;

// One TCP socket of 127.0.0.1 as /proc/net/tcp lists it.
struct TcpEntry {
    std::uint16_t localPort = 0;
    std::uint16_t remotePort = 0;
    int state = 0;  // the kernel's TCP state: 1 established, 2 SYN sent, 10 listening
    unsigned long sendQueue = 0;     // bytes not yet acknowledged by the peer
    unsigned long receiveQueue = 0;  // bytes received and not yet read
};

constexpr int kEstablished = 1;
constexpr int kSynSent = 2;

std::vector<TcpEntry> tcpEntries()
{
    std::ifstream table("/proc/net/tcp");
    if (!table) throw std::runtime_error("cannot read /proc/net/tcp");
    std::vector<TcpEntry> entries;
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
        unsigned long sendQueue = 0, receiveQueue = 0;
        if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %8lX:%8lX", &localAddress,
                        &localPort, &remoteAddress, &remotePort, &state, &sendQueue,
                        &receiveQueue) != 7)
            continue;
        entries.push_back({static_cast<std::uint16_t>(localPort),
                           static_cast<std::uint16_t>(remotePort), static_cast<int>(state),
                           sendQueue, receiveQueue});
    }
    return entries;
}

// The client's and the server's live sockets of the one connection to `port`; the Connect stall's
// filler, the only connection the server holds, is told apart as the one established.
struct Sides {
    std::optional<TcpEntry> client;
    std::optional<TcpEntry> server;
};

Sides sidesOf(std::uint16_t port, bool connecting)
{
    Sides sides;
    for (const TcpEntry& entry : tcpEntries()) {
        if (entry.remotePort == port) {
            // A closed connection of an earlier server that had the same port may linger in
            // TIME_WAIT beside this one's: only a live socket is the client's.
            if (entry.state == (connecting ? kSynSent : kEstablished)) sides.client = entry;
        } else if (entry.localPort == port && entry.state == kEstablished && !connecting) {
            sides.server = entry;
        }
    }
    return sides;
}

std::string describe(const std::optional<TcpEntry>& entry)
{
    if (!entry) return "none";
    std::ostringstream text;
    text << "state " << entry->state << ", " << entry->sendQueue << " bytes to send, "
         << entry->receiveQueue << " to read";
    return text.str();
}

// Waits until `fd` is readable or `stop` is; false when the server is to stop.
bool waitReadable(int fd, int stop)
{
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) return false;
        if ((fds[1].revents & POLLIN) != 0) return false;
        if (fds[0].revents != 0) return true;
    }
}

// The size of the request, once `received` holds its whole head: the head and the body its
// Content-Length field announces (written as both clients write it).
std::optional<std::size_t> requestSize(const std::string& received)
{
    const std::size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    const std::string head = received.substr(0, headEnd);
    const std::size_t field = head.find("Content-Length: ");
    if (field != std::string::npos) length = std::stoul(head.substr(field + 16));
    return headEnd + 4 + length;
}

}  // namespace

StallingTlsServer::StallingTlsServer(Stall stall, const TestCertificate& certificate)
    : stall_(stall)
{
    context_ = SSL_CTX_new(TLS_server_method());
    if (context_ == nullptr || SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(context_, certificate.x509) != 1 ||
        SSL_CTX_use_PrivateKey(context_, certificate.key) != 1) {
        SSL_CTX_free(context_);
        throw std::runtime_error("server TLS context");
    }
    // Backlog 0 holds one connection that was not accepted; the filler takes that place.
    listener_ = listenOnLoopback(stall == Stall::Connect ? 0 : 1);
    port_ = localPort(listener_);
    if (stall == Stall::RequestBody) {
        const int size = kSmallReceiveBuffer;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    if (::pipe(stop_) != 0) {
        ::close(listener_);
        SSL_CTX_free(context_);
        throw std::runtime_error("pipe");
    }
    if (stall == Stall::Connect) {
        filler_ = connectToLoopback(port_);
        markReached("accept queue full");
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

StallingTlsServer::~StallingTlsServer()
{
    const char stop = 's';
    static_cast<void>(::write(stop_[1], &stop, 1));
    if (thread_.joinable()) thread_.join();
    if (filler_ >= 0) ::close(filler_);
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
    SSL_CTX_free(context_);
}

void StallingTlsServer::markReached(const std::string& what)
{
    const std::lock_guard lock(mutex_);
    reached_ = what;
}

void StallingTlsServer::serve()
{
    if (!waitReadable(listener_, stop_[0])) return;
    const int connection = ::accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context_), SSL_free);
    [&] {
        if (stall_ == Stall::Handshake) {
            char hello = 0;
            if (!waitReadable(connection, stop_[0]) ||
                ::recv(connection, &hello, 1, MSG_PEEK) != 1 || hello != 0x16)
                return;
            return markReached("hello read");
        }
        SSL_set_fd(ssl.get(), connection);
        if (SSL_accept(ssl.get()) != 1) return;
        if (stall_ == Stall::RequestBody) return markReached("handshake done");

        std::string received;
        char buffer[16384];
        for (std::optional<std::size_t> size; !size || received.size() < *size;
             size = requestSize(received)) {
            if (SSL_pending(ssl.get()) == 0 && !waitReadable(connection, stop_[0])) return;
            const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
            if (n <= 0) return;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        if (stall_ == Stall::Answer) return markReached("request read");
        const std::string start = std::string(kAnswerHead) + kAnswerStart;
        if (SSL_write(ssl.get(), start.data(), static_cast<int>(start.size())) !=
            static_cast<int>(start.size()))
            return;
        markReached("answer started");
    }();
    // Holds the connection, silent, until the server stops.
    pollfd stop = {stop_[0], POLLIN, 0};
    while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(connection);
}

bool StallingTlsServer::clientIsWaiting(std::string& seen) const
{
    const Sides sides = sidesOf(port_, stall_ == Stall::Connect);
    seen = "client: " + describe(sides.client) + "; server: " + describe(sides.server);
    if (!sides.client) return false;
    switch (stall_) {
    case Stall::Connect:
        return true;  // a connection request of the client's, unanswered
    case Stall::Handshake:
    case Stall::Answer:
        // All it sent has arrived: it waits for the server.
        return sides.client->state == kEstablished && sides.client->sendQueue == 0;
    case Stall::RequestBody:
        // Bytes it could not send sit in its queue, the server's window full.
        return sides.client->state == kEstablished && sides.client->sendQueue > 0 &&
               sides.server && sides.server->receiveQueue > 0;
    case Stall::ResponseBody:
        // It has read what the server sent and waits for the rest.
        return sides.client->state == kEstablished && sides.client->receiveQueue == 0 &&
               sides.server && sides.server->sendQueue == 0;
    }
    return false;
}

std::string StallingTlsServer::waitUntilStalled(std::chrono::milliseconds timeout) const
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string seen;
    for (;;) {
        std::string reached;
        {
            const std::lock_guard lock(mutex_);
            reached = reached_;
        }
        if (!reached.empty() && clientIsWaiting(seen)) return "";
        if (std::chrono::steady_clock::now() >= deadline)
            return "not stalled after " + std::to_string(timeout.count()) + " ms: server " +
                   (reached.empty() ? "not there yet" : reached) + "; " + seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qvtest
