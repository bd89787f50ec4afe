// The TLS side of the asynchronous HTTP client: its OpenSSL client context with the trust anchors,
// and the check of a server certificate that OpenSSL rejected against the Windows chain engine.
//
// Includes Boost.Asio's SSL headers (and so OpenSSL's): only the TLS code and the client include
// this header.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nc::http::impl {

// Makes a TLS 1.2 client context (no compression) with the security level and the trust anchors
// the settings ask for:
// - security level: 2 when none is set, 0 to 5 as set, any other value leaves OpenSSL's default;
// - anchors: those of `caPath` (a hashed certificate directory or a bundle file) when it is set,
//   else every certificate of the Windows "ROOT" store;
// - verification of the server's certificate chain, always. With `allowSelfSigned` no anchors are
//   loaded and the exchange's ServerCertificateCheck forgives an untrusted issuer (one WARN line
//   tells that the setting is in use).
// Contexts are shared (OpenSSL counts their references): one made with the same setting and the
// Windows store, no anchors, or the same bundle file unchanged since (its identity, size and
// times) is handed out again; a certificate directory gets a new context each time. Every call
// writes the log lines a new context would.
// Throws boost::system::system_error when OpenSSL refuses the context or what `caPath` holds, and
// nc::Exception when the Windows store cannot be read.
boost::asio::ssl::context makeTlsClientContext(bool allowSelfSigned,
                                               std::optional<std::int32_t> securityLevel,
                                               const std::string& caPath);

// Adds the anchors of `path` to `context`: true when the path is a directory holding a hashed
// certificate file ("<hash>.0") or is a file; false (nothing loaded) for any other directory or a
// path that does not exist. Throws boost::system::system_error when OpenSSL refuses them.
bool loadCertificatesFromPath(const std::string& path, boost::asio::ssl::context& context);

// Calls `callback` (display name, PEM text) for each certificate of the current user's "ROOT"
// system store, in the store's order. Throws nc::Exception (1024) when the store cannot be opened
// or a certificate cannot be converted.
void iterate_over_root_ca_certificates_from_system(
    const std::function<void(const std::string& name, const std::string& pem)>& callback);

// The PEM texts of the "ROOT" store, read on the first call and kept for the process.
const std::vector<std::string>& pemCertificatesFromOs();

// Whether Windows accepts the certificate in `pem` for a TLS server named `serverName` (chain to a
// trusted root, server-authentication usage, validity, the name), when its verdict arrives within
// 3 seconds of the machine's steady clock. Returns only after the background check has ended.
// Never throws.
bool check_pem_certificate(const std::string& serverName, const std::string& pem);

// The same check without the time limit, on the caller's thread.
bool check_pem_certificate_internal(const std::string& serverName, const std::string& pem);

// The verification callback of one exchange with the server `host`. A certificate that OpenSSL
// rejects is accepted when Windows accepts it for `host` (check_pem_certificate); with
// `allowSelfSigned`, also when the only fault is an unknown or self-signed issuer. The server's
// own certificate (depth 0) must in every case name `host` (its address when `host` is one).
class ServerCertificateCheck {
public:
    ServerCertificateCheck(std::string host, bool allowSelfSigned);

    bool operator()(bool preverified, boost::asio::ssl::verify_context& context) const;

private:
    bool verifyCertificate(bool preverified, boost::asio::ssl::verify_context& context) const;

    std::string host_;
    bool allowSelfSigned_;
};

}  // namespace nc::http::impl
