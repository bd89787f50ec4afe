// A small HTTP/1.1 server on a loopback port for the WinINet tests, plain or TLS 1.2. It serves
// one connection at a time: reads one request (head and Content-Length body), records it, and
// answers with the bytes its reply function gives, then closes the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvtest {

struct TestCertificate;  // tests/support/test_pki.h

struct ReceivedRequest {
    std::string requestLine;
    std::vector<std::string> headerLines;
    std::string body;

    // The values of the header `name` (compared without case), in order.
    std::vector<std::string> header(const std::string& name) const;
};

// What the server does after reading a request.
struct Answer {
    enum Kind { Send, Silent, Reset };
    Kind kind = Send;
    std::string bytes;  // Send: written as they are (empty: the connection is just closed)
};
Answer send(std::string bytes);
Answer silent();  // keeps the connection open without a word until the server stops
Answer reset();   // closes the connection with a reset

// A complete response with the given status line text ("200 OK"), header lines and body.
std::string response(const std::string& status, const std::vector<std::string>& headers,
                     const std::string& body);

class LoopbackServer {
public:
    using Reply = std::function<Answer(const ReceivedRequest&)>;

    // `tls`: serve TLS 1.2 with this certificate and its private key.
    explicit LoopbackServer(Reply reply, const TestCertificate* tls = nullptr);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<ReceivedRequest> requests() const;

private:
    struct Tls;
    void run();
    void serve(int socket);

    Reply reply_;
    std::unique_ptr<Tls> tls_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<ReceivedRequest> requests_;
    std::thread thread_;
};

}  // namespace qvtest
