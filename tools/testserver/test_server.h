// A scriptable HTTP/1.1 test server on 127.0.0.1, plain or TLS 1.2, that records every request.
//
// Each connection carries one request: the server reads it, records it, asks the handler for the
// answer, sends it and closes the connection. Bytes that do not parse as a request (or a request
// larger than the limits: 1 MiB of header, 64 MiB of body) are dropped with the connection and not
// recorded. Connections are served concurrently by a few threads of the server's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tools/testserver/answer.h"
#include "tools/testserver/recorded_request.h"
#include "tools/testserver/tls_identity.h"

namespace qvtestserver {

class TestServer {
public:
    // Gives the answer to a request. Runs on one of the server's threads: a handler that blocks
    // holds that thread, so wait with Answer::delay instead. An exception from it becomes a
    // "500 Internal Server Error" answer with the exception's text as the body.
    using Handler = std::function<Answer(const RecordedRequest&)>;

    // Plain HTTP on `port` of 127.0.0.1 (0: an ephemeral port). Throws std::runtime_error when it
    // cannot listen.
    explicit TestServer(std::uint16_t port = 0);
    // TLS 1.2 with this identity. Throws std::runtime_error for an unusable identity.
    explicit TestServer(const TlsIdentity& tls, std::uint16_t port = 0);
    // Stops serving: closes every connection, cancels pending delays and joins the threads.
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const;

    // Used for requests not yet recorded; an empty handler restores the default answer
    // (200 OK, empty body).
    void setHandler(Handler handler);
    // The same answer for every request.
    void setAnswer(Answer answer);

    std::vector<RecordedRequest> requests() const;
    // Whether `count` requests have been recorded, waiting up to `timeout` for them.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvtestserver
