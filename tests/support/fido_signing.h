// A FIDO2 authenticator's signing half, made with OpenSSL alone: a P-256 key of the test's own (or
// one read from PEM), the authenticator data of an assertion, and the ES256 signature over the
// authenticator data followed by the SHA-256 of the client data, as a security key makes it.
// Tests use it to build the assertions an identity server must accept or refuse, and to check
// the signature of an assertion a key made as a relying party checks it.
//
// Link qvtestfidosigning.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cstdint>
#include <memory>
#include <string>

struct evp_pkey_st;

namespace qvtest {

class FidoSigningKey {
public:
    // A new random P-256 key.
    FidoSigningKey();
    // The P-256 private key of `pem` (PKCS#8 or SEC 1); throws std::runtime_error otherwise.
    static FidoSigningKey fromPrivateKeyPem(const std::string& pem);

    std::string publicKeyPem() const;
    // The private key in PKCS#8 PEM, as a software security key is given one.
    std::string privateKeyPem() const;
    // The DER ECDSA signature with SHA-256 over `authenticatorData` followed by the SHA-256 of
    // `clientDataJson`.
    std::string signAssertion(const std::string& authenticatorData,
                              const std::string& clientDataJson) const;

private:
    explicit FidoSigningKey(std::shared_ptr<evp_pkey_st> key);
    std::shared_ptr<evp_pkey_st> key_;
};

// The SHA-256 of `bytes`, raw.
std::string fidoSha256(const std::string& bytes);

// An assertion's authenticator data: the SHA-256 of `rpId`, the flags (0x01 user present,
// 0x04 user verified) and the signature counter, big-endian.
std::string fidoAuthenticatorData(const std::string& rpId, unsigned char flags,
                                  std::uint32_t signCount);

// Whether `signature` (DER ES256) verifies with the PEM public key over `signedBytes`; false for a
// key that is no PEM public key.
bool es256Verifies(const std::string& publicKeyPem, const std::uint8_t* signedBytes,
                   std::size_t signedSize, const std::uint8_t* signature, std::size_t signatureSize);

// Whether `signature` (DER) is the ES256 signature of the P-256 public key `publicKeyPem` over
// `authenticatorData` followed by the SHA-256 of `clientDataJson`; false for a key that is no PEM
// public key.
bool fidoAssertionVerifies(const std::string& publicKeyPem, const std::string& authenticatorData,
                           const std::string& clientDataJson, const std::string& signature);

}  // namespace qvtest
