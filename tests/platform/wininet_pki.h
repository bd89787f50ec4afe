// Certificates the WinINet tests make when they run: a test CA, certificates it issues (valid,
// expired, for another name), a second CA that no test trusts, and self-signed ones.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace qvtest {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};

struct Identity {
    std::unique_ptr<EVP_PKEY, KeyFree> key;
    std::unique_ptr<X509, CertFree> cert;
};

struct CertificateRequest {
    std::string commonName;
    std::vector<std::string> altNames;  // "DNS:localhost", "IP:127.0.0.1"
    long validFromSeconds = -3600;      // relative to now
    long validToSeconds = 24 * 3600;
    bool ca = false;
};

// Issued by `issuer`, or self-signed when it is null.
Identity makeIdentity(const CertificateRequest& request, const Identity* issuer);

// Writes the certificate as PEM.
void writeCertificate(const Identity& identity, const std::string& path);

}  // namespace qvtest
