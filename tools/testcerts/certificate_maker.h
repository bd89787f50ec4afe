// Making X.509 certificates for test servers with OpenSSL: RSA keys, certificates issued by a CA
// or self-signed, and their PEM texts. The test PKI of the tests and the test identity server
// program both make their certificates here.
//
// The header names OpenSSL's types without including OpenSSL's headers. Every function throws
// std::runtime_error, with OpenSSL's reason, when OpenSSL fails.
#pragma once

#include <ctime>
#include <string>
#include <vector>

struct x509_st;
struct evp_pkey_st;

namespace qvtestcerts {

inline constexpr long kDay = 24 * 60 * 60;

// What a certificate says about its subject.
struct CertificateRequest {
    std::string commonName;
    std::string subjectAltName;    // OpenSSL's extension text ("DNS:a,IP:127.0.0.1"); empty: none
    std::string extendedKeyUsage;  // "serverAuth", "clientAuth"; ignored for an authority
    bool authority = false;        // a CA that may sign certificates (and an "O" in its subject)
    long notBeforeOffset = -kDay;  // validity, in seconds from the time of issue
    long notAfterOffset = 365 * kDay;
    // A user principal name added to the subject alternative names as an otherName
    // (1.3.6.1.4.1.311.20.2.3) holding this UTF-8 text; empty: none.
    std::string userPrincipalName{};
};

// A new RSA key of `bits` bits; free it with EVP_PKEY_free.
evp_pkey_st* newRsaKey(unsigned bits);

// The environment variable naming the folder where rsaKey() keeps its keys.
inline constexpr const char* kKeyFolderVariable = "QV_TEST_KEY_FOLDER";

// An RSA key of `bits` bits for the role `role` (a file-name stem such as "test-ca"); free it with
// EVP_PKEY_free. Generating an RSA key takes a second or more under the sanitizers, and the tests
// run each in a process of its own, most of them making the same certificates. So where the
// environment names a folder in QV_TEST_KEY_FOLDER (the tests' ctest does, one in the build
// folder), the first process to ask generates the key into "<folder>/<role>-<bits>.pem" and every
// later one reads it from there; processes asking at once wait for the one generating. Without
// the variable every call makes a new key. Certificates are still issued anew by each process:
// only the key pairs are shared.
evp_pkey_st* rsaKey(unsigned bits, const std::string& role);

// A certificate for `key` as `request` says, signed with SHA-256 by `issuer` with `issuerKey`, or
// self-signed when `issuer` is null; free it with X509_free.
x509_st* issueCertificate(const CertificateRequest& request, evp_pkey_st* key, x509_st* issuer,
                          evp_pkey_st* issuerKey, long serial, std::time_t now);

std::string certificatePem(x509_st* certificate);
// PKCS#8, not encrypted.
std::string privateKeyPem(evp_pkey_st* key);

// A test CA made now and a server certificate it issued for "localhost" and 127.0.0.1 (RSA 2048
// keys from rsaKey(), valid from a day ago for a year), as PEM texts.
struct LoopbackCertificates {
    std::string caPem;
    std::string serverPem;
    std::string serverKeyPem;
};
LoopbackCertificates makeLoopbackCertificates(const std::string& caName);

// A smart card's user certificate in DER, self-signed with a new P-256 key, for `commonName`
// with the user principal name `upn` as the subject alternative name (otherName
// 1.3.6.1.4.1.311.20.2.3, UTF-8); an empty `upn` gives a certificate without one. Valid from a
// day ago for a year, for client authentication.
std::vector<unsigned char> makeUserCertificateDer(const std::string& commonName,
                                                  const std::string& upn);

}  // namespace qvtestcerts
