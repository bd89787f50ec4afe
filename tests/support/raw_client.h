// A blocking client for tests of servers on 127.0.0.1: it sends and receives bytes exactly as
// given, plain or over TLS 1.2 (POSIX sockets and OpenSSL), so tests see responses as they are on
// the wire. Every receive gives up after a time limit, so a silent server cannot hang a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;

namespace qvtest {

class RawClient {
public:
    // Connects to 127.0.0.1:`port`. Throws std::runtime_error when it cannot.
    explicit RawClient(std::uint16_t port,
                       std::chrono::milliseconds receiveLimit = std::chrono::seconds(10));
    // Closes the connection abruptly: no TLS close_notify.
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Runs a TLS 1.2 handshake on the connection (also through a tunnel a proxy opened). With
    // `caFile`, the server's certificate must chain to that CA. Whether the handshake succeeded.
    bool startTls(const std::string& caFile = {});
    // How many certificates the server sent in the handshake (its leaf and chain).
    int peerCertificateCount() const;

    // Throws std::runtime_error when the bytes cannot be sent.
    void send(std::string_view bytes);
    // Everything received until the server closes the connection, or until nothing arrives for the
    // time limit.
    std::string receiveAll();
    // Received bytes up to and including the first empty line ("\r\n\r\n"), nothing beyond it.
    std::string receiveHead();

private:
    int receiveSome(char* buffer, int size);

    int socket_ = -1;
    ssl_ctx_st* context_ = nullptr;
    ssl_st* ssl_ = nullptr;
};

// Sends `request` on a new connection to `port` (TLS when `tls`) and gives everything received.
std::string exchange(std::uint16_t port, std::string_view request, bool tls = false);

// The body of a response as received: what follows the first empty line.
std::string bodyOf(const std::string& response);

}  // namespace qvtest
