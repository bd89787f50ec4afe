/*
 * Talks to a local server over one blocking socket, in plain bytes until startTls sets ssl_ and
 * through OpenSSL from then on. send and receiveSome choose the path by ssl_, so plain traffic
 * such as a proxy's tunnel reply must be finished before startTls. receiveAll and receiveHead are
 * loops over receiveSome, and exchange runs a whole request on a client of its own.
 */
#include "tests/support/raw_client.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <stdexcept>

#include "tests/support/loopback_socket.h"

namespace qvtest {
namespace {

// SSL_write on a socket the server has closed would raise SIGPIPE.
void ignoreSigpipe()
{
    // The signal's disposition belongs to the whole process, so setting it once is enough. Plain
    // sends use MSG_NOSIGNAL instead.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds receiveLimit)
{
    ignoreSigpipe();
    socket_ = connectToLoopback(port);
    const auto limitUs = std::chrono::duration_cast<std::chrono::microseconds>(receiveLimit);
    // timeval wants whole seconds and the remaining microseconds: 2500 ms gives 2 and 500000. A
    // limit of zero would mean waiting forever.
    timeval limit{static_cast<time_t>(limitUs.count() / 1000000),
                  static_cast<suseconds_t>(limitUs.count() % 1000000)};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

RawClient::~RawClient()
{
    // Both calls accept null, so a client that never started TLS needs no check. SSL_set_fd leaves
    // the socket to its caller, hence the separate close.
    SSL_free(ssl_);
    SSL_CTX_free(context_);
    ::close(socket_);
}

bool RawClient::startTls(const std::string& caFile)
{
    context_ = SSL_CTX_new(TLS_client_method());
    if (context_ == nullptr) return false;
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    // Level 0 lets handshakes use small keys and old digests that higher levels refuse.
    SSL_CTX_set_security_level(context_, 0);
    if (!caFile.empty()) {
        if (SSL_CTX_load_verify_locations(context_, caFile.c_str(), nullptr) != 1) return false;
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(context_);
    if (ssl_ == nullptr) return false;
    SSL_set_fd(ssl_, socket_);
    return SSL_connect(ssl_) == 1;
}

int RawClient::peerCertificateCount() const
{
    // On the client side OpenSSL's chain includes the leaf, so nothing is added to the count.
    const STACK_OF(X509)* chain = ssl_ != nullptr ? SSL_get_peer_cert_chain(ssl_) : nullptr;
    return chain != nullptr ? sk_X509_num(chain) : 0;
}

void RawClient::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        // SSL_write takes an int length; the 1 MiB cap keeps the cast in range for any size.
        const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
        const long sent = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), chunk)
                                          : ::send(socket_, bytes.data(),
                                                   static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
        if (sent <= 0) throw std::runtime_error("send");
        // A call may take only part of the chunk, and the next round goes on from there.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

int RawClient::receiveSome(char* buffer, int size)
{
    if (ssl_ != nullptr) return SSL_read(ssl_, buffer, size);
    return static_cast<int>(::recv(socket_, buffer, static_cast<std::size_t>(size), 0));
}

std::string RawClient::receiveAll()
{
    std::string received;
    char buffer[65536];
    for (int n; (n = receiveSome(buffer, sizeof buffer)) > 0;)
        received.append(buffer, static_cast<std::size_t>(n));
    return received;
}

std::string RawClient::receiveHead()
{
    std::string received;
    char c;
    // Reading single bytes leaves whatever follows the empty line in the connection for the next
    // read. The size test comes first because size() - 4 would wrap on a shorter string.
    while (received.size() < 4 || received.compare(received.size() - 4, 4, "\r\n\r\n") != 0) {
        // On a close, an error or the time limit, the caller gets the incomplete head.
        if (receiveSome(&c, 1) <= 0) break;
        received += c;
    }
    return received;
}

std::string exchange(std::uint16_t port, std::string_view request, bool tls)
{
    RawClient client(port);
    if (tls && !client.startTls()) throw std::runtime_error("TLS handshake");
    client.send(request);
    // Returns only when the server closes or the receive limit passes, so a connection kept open
    // costs the full ten seconds.
    return client.receiveAll();
}

std::string bodyOf(const std::string& response)
{
    const std::size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : response.substr(end + 4);
}

}  // namespace qvtest
