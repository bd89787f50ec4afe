/*
 * Accepts loopback connections on a thread of its own and answers each from a reply function. The
 * constructor prepares the TLS context, the listening socket and a stop pipe before it starts the
 * thread; run then waits on socket and pipe, and serve handles one connection to its end. Received
 * requests go into a list under a mutex, which is the state that tests read while the thread runs.
 * The destructor writes to the pipe, joins the thread and only then closes the descriptors.
 */
#include "tests/platform/wininet_server.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/loopback_socket.h"
#include "tests/support/test_pki.h"

namespace qvtest {
namespace {

std::string lower(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trim(const std::string& text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    // A non-blank character exists at this point, so the second search cannot fail.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::vector<std::string> ReceivedRequest::header(const std::string& name) const
{
    std::vector<std::string> values;
    for (const std::string& line : headerLines) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && lower(trim(line.substr(0, colon))) == lower(name))
            values.push_back(trim(line.substr(colon + 1)));
    }
    return values;
}

Answer send(std::string bytes) { return {Answer::Send, std::move(bytes)}; }
Answer silent() { return {Answer::Silent, {}}; }
Answer reset() { return {Answer::Reset, {}}; }

std::string response(const std::string& status, const std::vector<std::string>& headers,
                     const std::string& body)
{
    std::string text = "HTTP/1.1 " + status + "\r\n";
    for (const std::string& line : headers) text += line + "\r\n";
    // These two lines follow the caller's headers, an order that tests comparing the raw header
    // list rely on.
    text += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return text + body;
}

// Defined here so that the header needs no OpenSSL include. SSL_CTX_free accepts null, so a failed
// SSL_CTX_new needs no special case.
struct LoopbackServer::Tls {
    SSL_CTX* context = nullptr;
    ~Tls() { SSL_CTX_free(context); }
};

LoopbackServer::LoopbackServer(Reply reply, const TestCertificate* tls) : reply_(std::move(reply))
{
    if (tls != nullptr) {
        tls_ = std::make_unique<Tls>();
        tls_->context = SSL_CTX_new(TLS_server_method());
        if (tls_->context == nullptr ||
            SSL_CTX_set_min_proto_version(tls_->context, TLS1_2_VERSION) != 1 ||
            SSL_CTX_set_max_proto_version(tls_->context, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate(tls_->context, tls->x509) != 1 ||
            SSL_CTX_use_PrivateKey(tls_->context, tls->key) != 1)
            throw std::runtime_error("TLS server context");
    }
    listener_ = listenOnLoopback(64);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    port_ = localPort(listener_);
    // Started last, because run uses the listener, the pipe and the TLS context without further
    // checks.
    thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer()
{
    (void)!::write(stop_[1], "x", 1);
    // The byte in the pipe is never read, so it stays visible to both polls: it first ends a
    // silent answer in serve and then the loop in run.
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackServer::run()
{
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Tested before accepting, so connections still queued when the server stops are not
        // served.
        if (fds[1].revents != 0) return;
        const int s = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0) continue;
        serve(s);
        ::close(s);
    }
}

void LoopbackServer::serve(int s)
{
    // Only a client that stopped talking meets this limit: a slow one (curl loading the system's
    // CA bundle on a loaded machine, for one) must not.
    timeval limit{15, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    if (tls_) {
        ssl.reset(SSL_new(tls_->context));
        SSL_set_fd(ssl.get(), s);
        // A client that rejects the certificate ends the handshake here, so no request is recorded
        // for it.
        if (SSL_accept(ssl.get()) != 1) return;
    }
    auto readSome = [&](char* buffer, int size) {
        return ssl ? SSL_read(ssl.get(), buffer, size)
                   : static_cast<int>(::recv(s, buffer, static_cast<std::size_t>(size), 0));
    };
    auto writeAll = [&](const std::string& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            // SSL_write takes an int length, so long answers go out in pieces of at most 65536
            // bytes.
            const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - done, 65536));
            const int n = ssl ? SSL_write(ssl.get(), bytes.data() + done, chunk)
                              : static_cast<int>(::send(s, bytes.data() + done,
                                                        static_cast<std::size_t>(chunk),
                                                        MSG_NOSIGNAL));
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    };

    std::string data;
    char buffer[16384];
    std::size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const int n = readSome(buffer, sizeof buffer);
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ReceivedRequest request;
    const std::string head = data.substr(0, headEnd);
    std::size_t at = 0;
    // For "GET / HTTP/1.1\r\nHost: x" the first line ends at 14 and the next starts at 16. No
    // further line end is found, so end becomes the size, 23, and at becomes 25, which stops the
    // loop.
    for (bool first = true; at <= head.size(); first = false) {
        const std::size_t end = std::min(head.find("\r\n", at), head.size());
        (first ? request.requestLine : request.headerLines.emplace_back()) =
            head.substr(at, end - at);
        at = end + 2;
    }
    const auto lengths = request.header("Content-Length");
    const std::size_t length = lengths.empty() ? 0 : std::stoul(lengths.front());
    // The reads for the head may already have taken in part of the body; the 4 skips the blank
    // line's "\r\n\r\n".
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < length) {
        const int n = readSome(buffer, sizeof buffer);
        if (n <= 0) return;
        request.body.append(buffer, static_cast<std::size_t>(n));
    }
    {
        // Recorded before the reply is made, so a test can see the request while the answer is
        // held back. The lock ends with this block and is not held during a silent wait.
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    const Answer answer = reply_(request);
    if (answer.kind == Answer::Send) {
        writeAll(answer.bytes);
        // Sends the TLS close notice, by which the client tells a finished answer from a cut one.
        if (ssl) SSL_shutdown(ssl.get());
    } else if (answer.kind == Answer::Silent) {
        // Wakes when the client closes or sends more, or when the server stops.
        pollfd fds[2] = {{s, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        ::poll(fds, 2, -1);
    } else {
        // Lingering for 0 seconds turns the close in run into a connection reset.
        linger abort{1, 0};
        ::setsockopt(s, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
}

}  // namespace qvtest
