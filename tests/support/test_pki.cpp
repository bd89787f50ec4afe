/*
 * Builds a small test PKI in memory and on disk. The constructor has make() get four RSA keys,
 * issue one certificate for each row of a table, and store each result as OpenSSL objects, PEM and
 * DER text, and files in the temporary folder. An issuer's row has to come before the rows it
 * signs, since the loop reads the issuer's objects from the shared certificate array. The
 * destructor and a failed construction both end in release(), which drops the OpenSSL references.
 */
#include "tests/support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "tools/testcerts/certificate_maker.h"

namespace qvtest {
namespace {

using qvtestcerts::CertificateRequest;
using qvtestcerts::kDay;

}  // namespace

TestPki::TestPki()
{
    // A constructor that throws never gets its destructor run, so the raw OpenSSL pointers stored
    // so far have to be released here; the other members clean up after themselves.
    try {
        make();
    } catch (...) {
        release();
        throw;
    }
}

void TestPki::make()
{
    const std::time_t now = std::time(nullptr);
    using KeyOwner = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    const KeyOwner caKeyOwner(qvtestcerts::rsaKey(2048, "test-ca"), EVP_PKEY_free);
    const KeyOwner untrustedCaKeyOwner(qvtestcerts::rsaKey(2048, "untrusted-ca"), EVP_PKEY_free);
    const KeyOwner leafKeyOwner(qvtestcerts::rsaKey(2048, "leaf"), EVP_PKEY_free);
    const KeyOwner weakKeyOwner(qvtestcerts::rsaKey(1024, "weak"), EVP_PKEY_free);
    EVP_PKEY* caKey = caKeyOwner.get();
    EVP_PKEY* untrustedCaKey = untrustedCaKeyOwner.get();
    EVP_PKEY* leafKey = leafKeyOwner.get();
    EVP_PKEY* weakKey = weakKeyOwner.get();
    // Each certificate holds its own reference to its key.
    const auto keep = [](EVP_PKEY* key) {
        // The leaf key stands in nine rows, so it gains nine references here, and release() gives
        // back one for each certificate after the local owner has dropped its own.
        EVP_PKEY_up_ref(key);
        return key;
    };

    const std::string bothNames = "DNS:localhost,IP:127.0.0.1";
    const std::string serverAuth = "serverAuth";
    const CertificateRequest expired = {"localhost", bothNames, serverAuth, false, -30 * kDay, -kDay};
    const CertificateRequest otherName = {"other.example", "DNS:other.example", serverAuth};
    // The issuer is made before the certificates it signs; null: self-signed.
    const TestCertificate* const byCa = &certificates_[CA];
    // Only the slot's address is taken now; its x509 and key are still null until the loop reaches
    // the UNTRUSTED_CA row.
    const TestCertificate* const byUntrustedCa = &certificates_[UNTRUSTED_CA];
    struct Plan {
        Index index;
        const char* name;
        CertificateRequest request;
        EVP_PKEY* key;
        const TestCertificate* issuer;
    };
    // Row order sets the order of issue and the serial, while the index picks the slot: RSA_1024
    // is the seventh row, gets serial 7 and lands in slot 10. An Index without a row would leave
    // its slot with null pointers.
    const Plan plans[] = {
        {CA, "ca", {"Quorvane Test CA", "", "", true}, caKey, nullptr},
        {SERVER, "server", {"localhost", bothNames, serverAuth}, leafKey, byCa},
        {LOCALHOST_ONLY, "localhost-only", {"localhost", "DNS:localhost", serverAuth}, leafKey,
         byCa},
        {EXPIRED, "expired", expired, leafKey, byCa},
        {OTHER_NAME, "other-name", otherName, leafKey, byCa},
        {SELF_SIGNED, "self-signed", {"localhost", bothNames, serverAuth}, leafKey, nullptr},
        {RSA_1024, "rsa-1024", {"localhost", bothNames, serverAuth}, weakKey, byCa},
        {CLIENT_ONLY, "client-only", {"localhost", bothNames, "clientAuth"}, leafKey, byCa},
        {SELF_SIGNED_EXPIRED, "self-signed-expired", expired, leafKey, nullptr},
        {SELF_SIGNED_OTHER_NAME, "self-signed-other-name", otherName, leafKey, nullptr},
        {UNTRUSTED_CA, "untrusted-ca", {"Quorvane Untrusted Test CA", "", "", true}, untrustedCaKey,
         nullptr},
        {UNKNOWN_ISSUER, "unknown-issuer", {"localhost", bothNames, serverAuth}, leafKey,
         byUntrustedCa},
    };
    long serial = 1;
    for (const Plan& plan : plans) {
        TestCertificate& certificate = certificates_[plan.index];
        certificate.name = plan.name;
        certificate.key = keep(plan.key);
        certificate.x509 = qvtestcerts::issueCertificate(
            plan.request, plan.key, plan.issuer ? plan.issuer->x509 : nullptr,
            plan.issuer ? plan.issuer->key : nullptr, serial++, now);
        certificate.pem = qvtestcerts::certificatePem(certificate.x509);
        certificate.keyPem = qvtestcerts::privateKeyPem(plan.key);
        // Given a null pointer, i2d_X509 allocates the buffer itself, so it is freed with
        // OPENSSL_free once copied.
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate.x509, &der);
        if (length <= 0) throw std::runtime_error("TestPki: i2d_X509 failed");
        certificate.der.assign(der, der + length);
        OPENSSL_free(der);
        certificate.certPath = folder_.file(certificate.name + ".pem");
        certificate.keyPath = folder_.file(certificate.name + ".key");
        writeFile(certificate.certPath, certificate.pem);
        writeFile(certificate.keyPath, certificate.keyPem);
        std::filesystem::permissions(certificate.keyPath, std::filesystem::perms::owner_read |
                                                              std::filesystem::perms::owner_write);
    }

    hashedCaFolder_ = folder_.file("hashed-ca");
    std::filesystem::create_directory(hashedCaFolder_);
    char hashName[32];
    // The hash is padded to eight hex digits: 0x1a2b3c would give "001a2b3c.0".
    std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(certificates_[CA].x509));
    std::filesystem::create_symlink(certificates_[CA].certPath, hashedCaFolder_ + "/" + hashName);
}

TestPki::~TestPki() { release(); }

void TestPki::release()
{
    // Both free functions accept null, so a partly filled array is fine, and resetting the
    // pointers makes a second call harmless.
    for (TestCertificate& certificate : certificates_) {
        X509_free(certificate.x509);
        EVP_PKEY_free(certificate.key);
        certificate.x509 = nullptr;
        certificate.key = nullptr;
    }
}

const TestPki& TestPki::shared()
{
    static const TestPki pki;
    return pki;
}

}  // namespace qvtest
