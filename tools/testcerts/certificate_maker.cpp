/*
 * Makes X.509 certificates and keys for tests with OpenSSL, and gives them out as PEM or DER.
 * issueCertificate does the central work: it fills in a certificate, adds its extensions and signs
 * it last, either with an issuer's key or with its own. The two makers at the end build on it, one
 * for a certificate authority with a localhost server certificate, the other for a single
 * self-signed user certificate. OpenSSL calls go through the check helpers, which turn a failure
 * into a std::runtime_error, while unique_ptr owners free the objects on the way out.
 */
#include "tools/testcerts/certificate_maker.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace qvtestcerts {
namespace {

[[noreturn]] void opensslFailed(const std::string& what)
{
    char text[256] = {};
    // ERR_get_error takes the oldest entry of the queue, usually the nearest to the cause. The
    // rest is cleared, so that a later failure does not report an error left over from this one.
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    ERR_clear_error();
    throw std::runtime_error("certificate making: " + what + " failed: " + text);
}

// For calls that return a pointer: passes it through unchanged, so the check can wrap the call in
// place. Ownership is unaffected.
template <typename T>
T* check(T* value, const std::string& what)
{
    if (value == nullptr) opensslFailed(what);
    return value;
}

void check(int result, const std::string& what)
{
    // OpenSSL reports failure as 0 or, in some calls, as a negative number; results above 1, such
    // as the signature size from X509_sign, count as success.
    if (result <= 0) opensslFailed(what);
}

void addExtension(X509* certificate, X509V3_CTX* context, int nid, const std::string& value)
{
    X509_EXTENSION* extension =
        check(X509V3_EXT_conf_nid(nullptr, context, nid, value.c_str()), "extension " + value);
    const int added = X509_add_ext(certificate, extension, -1);
    // X509_add_ext stores a copy, so the original is freed here in any case, and before the check,
    // which may throw.
    X509_EXTENSION_free(extension);
    check(added, "adding extension " + value);
}

void addNameEntry(X509_NAME* name, const char* field, const std::string& value)
{
    // The first -1 has OpenSSL measure the text up to its terminating zero; the second, with the
    // 0, appends the entry as a new component, so the subject keeps the order of the calls.
    check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                     0),
          "subject");
}

// Runs a PEM writer against a memory BIO. The writer reports success by a positive result, as
// OpenSSL's PEM_write_bio functions do.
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
    // The data pointer refers to memory inside the BIO, so the text has to be copied before the
    // BIO is freed.
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

// The UPN as the certificate's subject alternative name. Built here rather than from OpenSSL's
// extension text, which would read the UTF-8 bytes as single characters.
void addUserPrincipalName(X509* certificate, const std::string& upn)
{
    using NamesOwner = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
    NamesOwner names(check(GENERAL_NAMES_new(), "GENERAL_NAMES_new"), GENERAL_NAMES_free);
    GENERAL_NAME* name = check(GENERAL_NAME_new(), "GENERAL_NAME_new");
    ASN1_TYPE* value = ASN1_TYPE_new();
    ASN1_UTF8STRING* text = ASN1_UTF8STRING_new();
    // The 1 makes OpenSSL accept the dotted number alone and not look the text up as an object
    // name.
    ASN1_OBJECT* type = OBJ_txt2obj("1.3.6.1.4.1.311.20.2.3", 1);
    // Until they are joined, the four parts have separate owners, so a failure frees each one by
    // hand. The free functions accept null, which covers whichever part was not made.
    if (value == nullptr || text == nullptr || type == nullptr ||
        ASN1_STRING_set(text, upn.data(), static_cast<int>(upn.size())) != 1) {
        GENERAL_NAME_free(name);
        ASN1_TYPE_free(value);
        ASN1_UTF8STRING_free(text);
        ASN1_OBJECT_free(type);
        opensslFailed("user principal name");
    }
    // Ownership moves inward step by step: value takes text here, name then takes type and value,
    // and the push hands name to the list. Freeing a part by itself after its step would free it
    // twice.
    ASN1_TYPE_set(value, V_ASN1_UTF8STRING, text);
    check(GENERAL_NAME_set0_othername(name, type, value), "GENERAL_NAME_set0_othername");
    if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
        GENERAL_NAME_free(name);
        opensslFailed("sk_GENERAL_NAME_push");
    }
    // The names are encoded into the certificate, so the list is still freed by its owner.
    // X509V3_ADD_DEFAULT fails when the extension already exists, so a request cannot have both a
    // subjectAltName and a userPrincipalName.
    check(X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT),
          "subject alternative name");
}

}  // namespace

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* newRsaKey(unsigned bits) { return check(EVP_RSA_gen(bits), "RSA key generation"); }

// A null issuer makes the certificate its own issuer, and a null issuerKey has it signed with its
// own key; the two belong together. The caller owns the result and frees it with X509_free, and
// keeps its keys and the issuer.
X509* issueCertificate(const CertificateRequest& request, EVP_PKEY* key, X509* issuer,
                       EVP_PKEY* issuerKey, long serial, std::time_t now)
{
    std::unique_ptr<X509, decltype(&X509_free)> owner(check(X509_new(), "X509_new"), X509_free);
    X509* certificate = owner.get();
    check(X509_set_version(certificate, X509_VERSION_3), "X509_set_version");
    check(ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial), "serial number");
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (request.authority) addNameEntry(subject, "O", "Quorvane Tests");
    addNameEntry(subject, "CN", request.commonName);
    check(X509_set_issuer_name(certificate,
                               issuer != nullptr ? X509_get_subject_name(issuer) : subject),
          "issuer");
    // The offsets are seconds from `now`, with the day argument left at 0: 86400 would be one day
    // later, and a negative offset lies in the past.
    check(X509_time_adj_ex(X509_getm_notBefore(certificate), 0, request.notBeforeOffset, &now) !=
              nullptr,
          "notBefore");
    check(X509_time_adj_ex(X509_getm_notAfter(certificate), 0, request.notAfterOffset, &now) !=
              nullptr,
          "notAfter");
    check(X509_set_pubkey(certificate, key), "X509_set_pubkey");

    X509V3_CTX context;
    // The extension texts below are worked out from this context: "hash" needs the subject's
    // public key, so the key must be set before this point.
    X509V3_set_ctx(&context, issuer != nullptr ? issuer : certificate, certificate, nullptr,
                   nullptr, 0);
    addExtension(certificate, &context, NID_subject_key_identifier, "hash");
    // Takes the key identifier from the issuer in the context. For a self-signed certificate that
    // is the certificate itself, so the subject key identifier has to be added first.
    addExtension(certificate, &context, NID_authority_key_identifier, "keyid:always");
    if (request.authority) {
        addExtension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, &context, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate, &context, NID_key_usage,
                     "critical,digitalSignature,keyEncipherment");
        addExtension(certificate, &context, NID_ext_key_usage, request.extendedKeyUsage);
        if (!request.subjectAltName.empty())
            addExtension(certificate, &context, NID_subject_alt_name, request.subjectAltName);
        if (!request.userPrincipalName.empty())
            addUserPrincipalName(certificate, request.userPrincipalName);
    }
    // The signature covers the whole content, so nothing may be changed in the certificate after
    // this line.
    check(X509_sign(certificate, issuerKey != nullptr ? issuerKey : key, EVP_sha256()),
          "X509_sign");
    return owner.release();
}

std::string certificatePem(X509* certificate)
{
    return pemText([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate); },
                   "PEM_write_bio_X509");
}

std::string privateKeyPem(EVP_PKEY* key)
{
    return pemText(
        [&](BIO* bio) {
            // No cipher and no passphrase are passed, so the private key is written unencrypted.
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        },
        "PEM_write_bio_PrivateKey");
}

LoopbackCertificates makeLoopbackCertificates(const std::string& caName)
{
    using KeyOwner = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using CertificateOwner = std::unique_ptr<X509, decltype(&X509_free)>;
    // One time for both certificates, so their validity periods are counted from the same moment.
    const std::time_t now = std::time(nullptr);
    const KeyOwner caKey(rsaKey(2048, "loopback-ca"), EVP_PKEY_free);
    const KeyOwner serverKey(rsaKey(2048, "loopback-server"), EVP_PKEY_free);
    const CertificateOwner ca(
        issueCertificate({caName, "", "", true}, caKey.get(), nullptr, nullptr, 1, now),
        X509_free);
    // Issued under the CA's name and signed with its key, with serial 2 after the CA's own 1,
    // since serials must differ within one issuer. The result holds both certificates but just the
    // server's private key.
    const CertificateOwner server(
        issueCertificate({"localhost", "DNS:localhost,IP:127.0.0.1", "serverAuth"},
                         serverKey.get(), ca.get(), caKey.get(), 2, now),
        X509_free);
    return {certificatePem(ca.get()), certificatePem(server.get()), privateKeyPem(serverKey.get())};
}

std::vector<unsigned char> makeUserCertificateDer(const std::string& commonName,
                                                  const std::string& upn)
{
    using KeyOwner = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    using CertificateOwner = std::unique_ptr<X509, decltype(&X509_free)>;
    // An elliptic-curve key: made in an instant, unlike an RSA key.
    const KeyOwner key(check(EVP_EC_gen("P-256"), "EC key generation"), EVP_PKEY_free);
    // With no issuer given below, the certificate is self-signed. Its private key is freed on
    // return, so the caller gets the certificate alone and cannot sign with it.
    CertificateRequest request{commonName, "", "clientAuth"};
    request.userPrincipalName = upn;
    const CertificateOwner certificate(
        issueCertificate(request, key.get(), nullptr, nullptr, 1, std::time(nullptr)), X509_free);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself and returns its length; it must
    // be released with OPENSSL_free once the bytes are copied.
    const int length = i2d_X509(certificate.get(), &der);
    check(length > 0 ? 1 : 0, "i2d_X509");
    std::vector<unsigned char> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

}  // namespace qvtestcerts
