/*
 * Makes P-256 keys and X.509 certificates in memory with OpenSSL and writes a certificate to a PEM
 * file. makeIdentity fills in the fields, then the extensions, and signs last, with the issuer's
 * key or the new one. The steps passed to check throw std::runtime_error when they fail, so a test
 * stops at the cause.
 */
#include "tests/platform/wininet_pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace qvtest {
namespace {

void check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void addExtension(X509* cert, X509V3_CTX& context, int nid, const std::string& value)
{
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "extension");
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    // X509_add_ext stores a copy, so the extension is freed here on success and failure alike,
    // before check can throw.
    X509_EXTENSION_free(extension);
    check(added, "add extension");
}

}  // namespace

Identity makeIdentity(const CertificateRequest& request, const Identity* issuer)
{
    Identity identity;
    identity.key.reset(EVP_EC_gen("P-256"));
    check(identity.key != nullptr, "key");
    identity.cert.reset(X509_new());
    X509* cert = identity.cert.get();
    // Shared by all calls and atomic, so certificates made in one process get different serial
    // numbers, beginning with 2.
    static std::atomic<long> serial{1};
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    check(X509_set_version(cert, 2) == 1, "version");
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), request.validFromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(cert), request.validToSeconds);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(request.commonName.c_str()),
                               -1, -1, 0);
    // Without an issuer the certificate signs itself. Its subject is already set above, so copying
    // the signer's name below works in both cases.
    X509* signer = issuer != nullptr ? issuer->cert.get() : cert;
    EVP_PKEY* signerKey = issuer != nullptr ? issuer->key.get() : identity.key.get();
    check(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "issuer");
    check(X509_set_pubkey(cert, identity.key.get()) == 1, "public key");

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, signer, cert, nullptr, nullptr, 0);
    addExtension(cert, context, NID_basic_constraints, request.ca ? "critical,CA:TRUE" : "CA:FALSE");
    // "hash" is computed from the public key of the certificate, so the key has to be set before
    // this.
    addExtension(cert, context, NID_subject_key_identifier, "hash");
    if (request.ca) {
        addExtension(cert, context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(cert, context, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, context, NID_ext_key_usage, "serverAuth");
    }
    if (!request.altNames.empty()) {
        std::string names;
        for (const std::string& alt : request.altNames) names += (names.empty() ? "" : ",") + alt;
        addExtension(cert, context, NID_subject_alt_name, names);
    }
    // The signature covers the fields and extensions, so nothing may change after it. Success is
    // the signature's size, hence the test for more than 0.
    check(X509_sign(cert, signerKey, EVP_sha256()) > 0, "sign");
    return identity;
}

void writeCertificate(const Identity& identity, const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "open PEM file");
    const bool written = PEM_write_X509(file, identity.cert.get()) == 1;
    std::fclose(file);
    check(written, "write PEM");
}

}  // namespace qvtest
