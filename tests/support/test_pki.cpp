#include "tests/support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace qvtest {
namespace {

constexpr long kDay = 24 * 60 * 60;

[[noreturn]] void opensslFailed(const std::string& what)
{
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error("TestPki: " + what + " failed: " + text);
}

template <typename T>
T* check(T* value, const std::string& what)
{
    if (value == nullptr) opensslFailed(what);
    return value;
}

void check(int result, const std::string& what)
{
    if (result <= 0) opensslFailed(what);
}

EVP_PKEY* newRsaKey(unsigned bits) { return check(EVP_RSA_gen(bits), "RSA key generation"); }

struct Request {
    std::string commonName;
    std::string subjectAltName;  // empty: none
    std::string extendedKeyUsage;
    bool authority = false;
    long notBeforeOffset = -kDay;  // seconds from now
    long notAfterOffset = 365 * kDay;
};

void addExtension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value)
{
    X509_EXTENSION* extension =
        check(X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str()), "extension " + value);
    const int added = X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
    check(added, "adding extension " + value);
}

// A certificate for `key` as `request` says, signed by `issuer` with `issuerKey`, or self-signed
// when `issuer` is null.
X509* issue(const Request& request, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, long serial,
            std::time_t now)
{
    X509* certificate = check(X509_new(), "X509_new");
    check(X509_set_version(certificate, X509_VERSION_3), "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial), "serial number");
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (request.authority)
        check(X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>("Quorvane Tests"),
                                         -1, -1, 0),
              "subject");
    check(X509_NAME_add_entry_by_txt(
              subject, "CN", MBSTRING_UTF8,
              reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1, 0),
          "subject");
    check(X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer) : subject),
          "issuer");
    check(X509_time_adj_ex(X509_getm_notBefore(certificate), 0, request.notBeforeOffset, &now) != nullptr,
          "notBefore");
    check(X509_time_adj_ex(X509_getm_notAfter(certificate), 0, request.notAfterOffset, &now) != nullptr,
          "notAfter");
    check(X509_set_pubkey(certificate, key), "X509_set_pubkey");

    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate, certificate, nullptr, nullptr, 0);
    addExtension(certificate, &context, NID_subject_key_identifier, "hash");
    addExtension(certificate, &context, NID_authority_key_identifier, "keyid:always");
    if (request.authority) {
        addExtension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, &context, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate, &context, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(certificate, &context, NID_ext_key_usage, request.extendedKeyUsage);
        if (!request.subjectAltName.empty())
            addExtension(certificate, &context, NID_subject_alt_name, request.subjectAltName);
    }
    check(X509_sign(certificate, issuerKey != nullptr ? issuerKey : key, EVP_sha256()), "X509_sign");
    return certificate;
}

template <typename Write>
std::string pemText(Write write, const std::string& what)
{
    BIO* bio = check(BIO_new(BIO_s_mem()), "BIO_new");
    if (write(bio) <= 0) {
        BIO_free(bio);
        opensslFailed(what);
    }
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    if (!file.flush()) throw std::runtime_error("TestPki: cannot write " + path);
}

}  // namespace

TestPki::TestPki()
{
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
    const KeyOwner caKeyOwner(newRsaKey(2048), EVP_PKEY_free);
    const KeyOwner untrustedCaKeyOwner(newRsaKey(2048), EVP_PKEY_free);
    const KeyOwner leafKeyOwner(newRsaKey(2048), EVP_PKEY_free);
    const KeyOwner weakKeyOwner(newRsaKey(1024), EVP_PKEY_free);
    EVP_PKEY* caKey = caKeyOwner.get();
    EVP_PKEY* untrustedCaKey = untrustedCaKeyOwner.get();
    EVP_PKEY* leafKey = leafKeyOwner.get();
    EVP_PKEY* weakKey = weakKeyOwner.get();
    // Each certificate holds its own reference to its key.
    const auto keep = [](EVP_PKEY* key) {
        EVP_PKEY_up_ref(key);
        return key;
    };

    const std::string bothNames = "DNS:localhost,IP:127.0.0.1";
    const std::string serverAuth = "serverAuth";
    const Request expired = {"localhost", bothNames, serverAuth, false, -30 * kDay, -kDay};
    const Request otherName = {"other.example", "DNS:other.example", serverAuth};
    // The issuer is made before the certificates it signs; null: self-signed.
    const TestCertificate* const byCa = &certificates_[CA];
    const TestCertificate* const byUntrustedCa = &certificates_[UNTRUSTED_CA];
    struct Plan {
        Index index;
        const char* name;
        Request request;
        EVP_PKEY* key;
        const TestCertificate* issuer;
    };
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
        certificate.x509 = issue(plan.request, plan.key, plan.issuer ? plan.issuer->x509 : nullptr,
                                 plan.issuer ? plan.issuer->key : nullptr, serial++, now);
        certificate.pem = pemText([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.x509); },
                                  "PEM_write_bio_X509");
        certificate.keyPem = pemText(
            [&](BIO* bio) {
                return PEM_write_bio_PrivateKey(bio, plan.key, nullptr, nullptr, 0, nullptr, nullptr);
            },
            "PEM_write_bio_PrivateKey");
        unsigned char* der = nullptr;
        const int length = i2d_X509(certificate.x509, &der);
        check(length, "i2d_X509");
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
    std::snprintf(hashName, sizeof hashName, "%08lx.0", X509_subject_name_hash(certificates_[CA].x509));
    std::filesystem::create_symlink(certificates_[CA].certPath, hashedCaFolder_ + "/" + hashName);
}

TestPki::~TestPki() { release(); }

void TestPki::release()
{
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
