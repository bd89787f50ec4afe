// A TLS 1.2 server on a loopback port that stops in one step of an HTTPS exchange and holds its
// connection there, silent, until it is destroyed: for tests of what a client does while it
// waits in that step (a cancel, a deadline). One connection; POSIX sockets and OpenSSL.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct ssl_ctx_st;

namespace qvtest {

struct TestCertificate;  // tests/support/test_pki.h

class StallingTlsServer {
public:
    enum class Stall {
        // Never accepts: its accept queue is full, so a client's connect waits for an answer to
        // its SYN.
        Connect,
        // Accepts and reads the client's hello, answers nothing.
        Handshake,
        // Completes the handshake and reads nothing more, with a small receive buffer: a client
        // with a large body waits to write it.
        RequestBody,
        // Reads the whole request (head and Content-Length body) and answers nothing.
        Answer,
        // Reads the request, sends the head of a 1 MiB answer and a few bytes of its body.
        ResponseBody,
    };

    // Serves with `certificate` and its key. Throws std::runtime_error when it cannot listen or
    // (Connect) cannot fill its accept queue.
    StallingTlsServer(Stall stall, const TestCertificate& certificate);
    // Closes the connection unanswered and ends the server's thread.
    ~StallingTlsServer();
    StallingTlsServer(const StallingTlsServer&) = delete;
    StallingTlsServer& operator=(const StallingTlsServer&) = delete;

    std::uint16_t port() const { return port_; }

    // Whether the client has reached the step within `timeout` and waits there: the server has
    // done its part up to the stall and the client's socket shows it waiting (its connection
    // request unanswered, its unsent bytes queued, what was sent to it read). "" when so, else
    // what was seen instead.
    std::string waitUntilStalled(std::chrono::milliseconds timeout) const;

private:
    void serve();
    bool clientIsWaiting(std::string& seen) const;
    void markReached(const std::string& what);

    const Stall stall_;
    ssl_ctx_st* context_ = nullptr;
    int listener_ = -1;
    int filler_ = -1;  // Connect: the connection that fills the accept queue
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::string reached_;  // the server's part done, "" until then
    std::thread thread_;
};

}  // namespace qvtest
