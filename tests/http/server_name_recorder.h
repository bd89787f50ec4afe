// A TLS server on a loopback address (127.0.0.1 or ::1) that records the server name (SNI) each
// ClientHello carried, for tests of what a client puts there. A connection whose handshake
// completes gets one request read and "200 OK" as its answer. Connections are served one after
// another on the server's own thread.
#pragma once

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_pki.h"

namespace qvtest {

class ServerNameRecorder {
public:
    // Presents `leaf` over TLS 1.2 on an ephemeral port of ::1 (`ipv6`) or 127.0.0.1.
    ServerNameRecorder(const TestCertificate& leaf, bool ipv6)
    {
        context_ = SSL_CTX_new(TLS_server_method());
        if (context_ == nullptr) throw std::runtime_error("SSL_CTX_new");
        SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
        SSL_CTX_set_security_level(context_, 0);
        if (SSL_CTX_use_certificate(context_, leaf.x509) != 1 ||
            SSL_CTX_use_PrivateKey(context_, leaf.key) != 1) {
            SSL_CTX_free(context_);
            throw std::runtime_error("server certificate");
        }
        SSL_CTX_set_tlsext_servername_callback(context_, onServerName);
        SSL_CTX_set_tlsext_servername_arg(context_, this);
        listener_ = listen(ipv6);
        thread_ = std::thread([this] { run(); });
    }
    ~ServerNameRecorder()
    {
        shutdown(listener_, SHUT_RDWR);  // ends the blocked accept
        thread_.join();
        close(listener_);
        SSL_CTX_free(context_);
    }
    ServerNameRecorder(const ServerNameRecorder&) = delete;
    ServerNameRecorder& operator=(const ServerNameRecorder&) = delete;

    unsigned short port() const { return port_; }

    // One entry per ClientHello received, in order: the server name it carried, or none.
    std::vector<std::optional<std::string>> serverNames() const
    {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    // OpenSSL calls this for every ClientHello, with or without the extension, before the server
    // answers it: the name is recorded before the client can go on.
    static int onServerName(SSL* ssl, int*, void* recorder)
    {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        auto& self = *static_cast<ServerNameRecorder*>(recorder);
        std::lock_guard lock(self.mutex_);
        self.names_.push_back(name != nullptr ? std::optional<std::string>(name) : std::nullopt);
        return SSL_TLSEXT_ERR_OK;
    }

    int listen(bool ipv6)
    {
        const int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket");
        sockaddr_storage address{};
        socklen_t length = 0;
        if (ipv6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            length = sizeof v6;
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(address);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof v4;
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            close(fd);
            throw std::runtime_error("listen on loopback");
        }
        port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                           : reinterpret_cast<sockaddr_in&>(address).sin_port);
        return fd;
    }

    void run()
    {
        for (;;) {
            const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) return;
            serve(connection);
            close(connection);
        }
    }

    void serve(int connection)
    {
        const timeval limit{5, 0};  // a client that stops talking does not hold the server
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int read = SSL_read(ssl, buffer, sizeof buffer);
                if (read <= 0) break;
                request.append(buffer, static_cast<std::size_t>(read));
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }

    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    unsigned short port_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::optional<std::string>> names_;
    std::thread thread_;
};

}  // namespace qvtest
