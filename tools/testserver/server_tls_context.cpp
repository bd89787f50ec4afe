/*
 * Builds an OpenSSL server context from PEM text held in memory: protocol settings first, then the
 * certificates, then the key. A step that fails its check throws, and the unique_ptr then frees
 * the partly built context.
 */
#include "tools/testserver/server_tls_context.h"

#include <openssl/ssl.h>

#include <stdexcept>
#include <string>

namespace qvtestserver {

std::unique_ptr<boost::asio::ssl::context> makeServerTlsContext(const TlsIdentity& identity)
{
    namespace ssl = boost::asio::ssl;
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    // Has to come before the certificate is loaded, since OpenSSL checks the certificate's key
    // against the level at that moment.
    SSL_CTX_set_security_level(native, 0);
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION) != 1)
        throw std::runtime_error("TLS test server: cannot limit the protocol to TLS 1.2");
    // Without this OpenSSL would complete a missing chain from its store.
    SSL_CTX_set_mode(native, SSL_MODE_NO_AUTO_CHAIN);
    // A client that closes without close_notify ends its connection like any other.
    SSL_CTX_set_options(native, SSL_OP_IGNORE_UNEXPECTED_EOF);

    std::string certificates = identity.certificatePem;
    // Keeps the leaf's END line and the chain's BEGIN line from running together when the leaf's
    // text lacks a final newline. The leaf goes first because OpenSSL takes the first block as the
    // server's own certificate.
    if (!certificates.empty() && certificates.back() != '\n') certificates += '\n';
    certificates += identity.chainPem;
    boost::system::error_code error;
    context->use_certificate_chain(boost::asio::buffer(certificates), error);
    if (error) throw std::runtime_error("TLS test server: certificate: " + error.message());
    context->use_private_key(boost::asio::buffer(identity.keyPem), ssl::context::pem, error);
    if (error) throw std::runtime_error("TLS test server: private key: " + error.message());
    if (SSL_CTX_check_private_key(native) != 1)
        throw std::runtime_error("TLS test server: the key does not match the certificate");
    return context;
}

}  // namespace qvtestserver
