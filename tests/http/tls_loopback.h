// A one-connection TLS server on a loopback port that presents a test certificate, and a client
// that runs a blocking handshake against it with a context and a ServerCertificateCheck.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <stdexcept>
#include <string>
#include <thread>

#include "http/tls_context.h"
#include "tests/support/test_pki.h"

namespace qvtest {

class LoopbackTlsServer {
public:
    // Presents `leaf` alone (no intermediates). Security level 0, so that weak test keys serve.
    explicit LoopbackTlsServer(const TestCertificate& leaf)
    {
        context_ = SSL_CTX_new(TLS_server_method());
        if (context_ == nullptr) throw std::runtime_error("SSL_CTX_new");
        SSL_CTX_set_security_level(context_, 0);
        if (SSL_CTX_use_certificate(context_, leaf.x509) != 1 ||
            SSL_CTX_use_PrivateKey(context_, leaf.key) != 1)
            throw std::runtime_error("server certificate");
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener_, 1) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serveOne(); });
    }
    ~LoopbackTlsServer()
    {
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
        SSL_CTX_free(context_);
    }
    LoopbackTlsServer(const LoopbackTlsServer&) = delete;
    LoopbackTlsServer& operator=(const LoopbackTlsServer&) = delete;

    unsigned short port() const { return port_; }

private:
    void serveOne()
    {
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
        SSL_free(ssl);
        close(connection);
    }

    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
};

// Whether a TLS handshake with `server`, reached as `host` (the name the check expects), succeeds.
inline bool handshakeSucceeds(boost::asio::ssl::context& context, const LoopbackTlsServer& server,
                              const std::string& host, bool allowSelfSigned = false)
{
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    stream.set_verify_callback(nc::http::impl::ServerCertificateCheck(host, allowSelfSigned));
    boost::system::error_code error;
    stream.handshake(asio::ssl::stream_base::client, error);
    return !error;
}

}  // namespace qvtest
