// A one-connection TLS server on a loopback port that presents a test certificate, and a client
// that runs a blocking handshake against it with a context and a ServerCertificateCheck.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "http/tls_context.h"
#include "tests/support/loopback_socket.h"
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
        listener_ = listenOnLoopback(1);
        port_ = localPort(listener_);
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

// OpenSSL's verification callback for the ServerCertificateCheck held by the connection.
inline int callServerCertificateCheck(int preverified, X509_STORE_CTX* store)
{
    const auto* ssl = static_cast<const SSL*>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* check = static_cast<const nc::http::impl::ServerCertificateCheck*>(
        SSL_get_app_data(ssl));
    boost::asio::ssl::verify_context context(store);
    return (*check)(preverified != 0, context) ? 1 : 0;
}

// Whether a blocking TLS handshake with `server`, reached as `host` (the name the check expects),
// succeeds.
inline bool handshakeSucceeds(boost::asio::ssl::context& context, const LoopbackTlsServer& server,
                              const std::string& host, bool allowSelfSigned = false)
{
    const nc::http::impl::ServerCertificateCheck check(host, allowSelfSigned);
    const int socketFd = connectToLoopback(server.port());
    SSL* ssl = SSL_new(context.native_handle());
    SSL_set_fd(ssl, socketFd);
    SSL_set_app_data(ssl, const_cast<nc::http::impl::ServerCertificateCheck*>(&check));
    SSL_set_verify(ssl, SSL_CTX_get_verify_mode(context.native_handle()),
                   callServerCertificateCheck);
    const bool connected = SSL_connect(ssl) == 1;
    if (connected) SSL_shutdown(ssl);
    SSL_free(ssl);
    close(socketFd);
    return connected;
}

}  // namespace qvtest
