// Certificates for tests, made when a test program first asks for them (nothing is committed):
// a test CA and server certificates it issues, a second CA that no test trusts, and self-signed
// ones, in PEM files under a temporary folder and as OpenSSL objects. Their key pairs come from
// qvtestcerts::rsaKey, which the test processes that ctest runs share.
//
// Link qvtestpki. The header names OpenSSL's types without including OpenSSL's headers; include
// <openssl/x509.h> or <openssl/evp.h> where the objects are used.
#pragma once

#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

struct x509_st;
struct evp_pkey_st;

namespace qvtest {

// One certificate with its private key. Validity: from a day before the PKI was made to a year
// after it, unless said otherwise.
struct TestCertificate {
    std::string name;      // file stem: <folder>/<name>.pem and <name>.key
    std::string certPath;  // the certificate in PEM
    std::string keyPath;   // its private key in PEM (PKCS#8, not encrypted)
    std::string pem;       // the certificate's PEM text
    std::string keyPem;    // the key's PEM text
    std::vector<unsigned char> der;
    x509_st* x509 = nullptr;      // owned by the TestPki
    evp_pkey_st* key = nullptr;   // owned by the TestPki
};

class TestPki {
public:
    // Makes every certificate below in a new temporary folder. Throws std::runtime_error when
    // OpenSSL fails.
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // One PKI for the whole test program, made on first use (keys take a while to generate).
    static const TestPki& shared();

    const std::string& folder() const { return folder_.path(); }

    // "Quorvane Test CA": self-signed, CA, may sign certificates (RSA 2048).
    const TestCertificate& ca() const { return certificates_[CA]; }
    // CN "localhost", DNS:localhost and IP:127.0.0.1, serverAuth, issued by the CA (RSA 2048).
    const TestCertificate& server() const { return certificates_[SERVER]; }
    // The same with DNS:localhost only.
    const TestCertificate& localhostOnly() const { return certificates_[LOCALHOST_ONLY]; }
    // Like server(), but valid from 30 days to 1 day before the PKI was made.
    const TestCertificate& expired() const { return certificates_[EXPIRED]; }
    // CN and DNS "other.example", serverAuth, issued by the CA.
    const TestCertificate& otherName() const { return certificates_[OTHER_NAME]; }
    // Like server(), but self-signed (no CA).
    const TestCertificate& selfSigned() const { return certificates_[SELF_SIGNED]; }
    // Like expired(), but self-signed.
    const TestCertificate& selfSignedExpired() const { return certificates_[SELF_SIGNED_EXPIRED]; }
    // Like otherName(), but self-signed.
    const TestCertificate& selfSignedOtherName() const
    {
        return certificates_[SELF_SIGNED_OTHER_NAME];
    }
    // "Quorvane Untrusted Test CA": a second self-signed CA with a key of its own, which no
    // trust store of the tests holds (RSA 2048).
    const TestCertificate& untrustedCa() const { return certificates_[UNTRUSTED_CA]; }
    // Like server(), but issued by untrustedCa().
    const TestCertificate& unknownIssuer() const { return certificates_[UNKNOWN_ISSUER]; }
    // Like server(), with an RSA 1024 key (too weak for OpenSSL's security level 2).
    const TestCertificate& rsa1024() const { return certificates_[RSA_1024]; }
    // Like server(), but for clientAuth only: not usable by a TLS server.
    const TestCertificate& clientOnly() const { return certificates_[CLIENT_ONLY]; }

    // A folder with the CA certificate under its subject-hash name "<hash>.0" (a symbolic link to
    // ca().certPath), as OpenSSL's hashed-directory lookup expects.
    const std::string& hashedCaFolder() const { return hashedCaFolder_; }

private:
    enum Index {
        CA,
        SERVER,
        LOCALHOST_ONLY,
        EXPIRED,
        OTHER_NAME,
        SELF_SIGNED,
        SELF_SIGNED_EXPIRED,
        SELF_SIGNED_OTHER_NAME,
        UNTRUSTED_CA,
        UNKNOWN_ISSUER,
        RSA_1024,
        CLIENT_ONLY,
        COUNT
    };

    void make();
    void release();

    TempDir folder_;
    TestCertificate certificates_[COUNT];
    std::string hashedCaFolder_;
};

}  // namespace qvtest
