/*
 * Plays the authenticator's side of a FIDO assertion with OpenSSL: it makes or loads a P-256 key,
 * builds authenticator data, signs, and verifies such signatures. Signing and verifying both work
 * on the authenticator data followed by the SHA-256 of the client data, so the two must change
 * together. Making, loading, writing and signing raise std::runtime_error on failure, while
 * verifying answers false.
 */
#include "tests/support/fido_signing.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <stdexcept>

namespace qvtest {
namespace {

using BioOwner = std::unique_ptr<BIO, decltype(&BIO_free)>;

// OpenSSL reports the P-256 group under the name prime256v1, even for a key generated as "P-256".
bool isP256(EVP_PKEY* key)
{
    char group[32] = {};
    return EVP_PKEY_is_a(key, "EC") &&
           EVP_PKEY_get_group_name(key, group, sizeof group, nullptr) == 1 &&
           std::string(group) == "prime256v1";
}

}  // namespace

// The shared pointer carries EVP_PKEY_free as its deleter, so copies of this object share one key,
// which is freed with the last of them.
FidoSigningKey::FidoSigningKey() : key_(EVP_EC_gen("P-256"), EVP_PKEY_free)
{
    if (!key_) throw std::runtime_error("no P-256 key could be made");
}

FidoSigningKey::FidoSigningKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}

FidoSigningKey FidoSigningKey::fromPrivateKeyPem(const std::string& pem)
{
    // This BIO reads straight from the string's memory without copying it, so `pem` has to outlive
    // it.
    BioOwner bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::shared_ptr<evp_pkey_st> key(
        bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
        EVP_PKEY_free);
    if (!key || !isP256(key.get())) throw std::runtime_error("not a P-256 private key in PEM");
    return FidoSigningKey(std::move(key));
}

std::string FidoSigningKey::publicKeyPem() const
{
    BioOwner bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1)
        throw std::runtime_error("the public key could not be written");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own buffer, so the text is copied before the BIO is freed on
    // return.
    return std::string(data, static_cast<std::size_t>(size));
}

// No cipher and no passphrase are given, so the PEM holds the key unencrypted and
// fromPrivateKeyPem can read it back without a prompt.
std::string FidoSigningKey::privateKeyPem() const
{
    BioOwner bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw std::runtime_error("the private key could not be written");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string FidoSigningKey::signAssertion(const std::string& authenticatorData,
                                          const std::string& clientDataJson) const
{
    const std::string signedBytes = authenticatorData + fidoSha256(clientDataJson);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    const auto* bytes = reinterpret_cast<const unsigned char*>(signedBytes.data());
    std::size_t size = 0;
    // With no output buffer, EVP_DigestSign only stores the largest size a signature may have; the
    // second call does the signing.
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, bytes, signedBytes.size()) != 1)
        throw std::runtime_error("the assertion could not be signed");
    std::string signature(size, '\0');
    if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       bytes, signedBytes.size()) != 1)
        throw std::runtime_error("the assertion could not be signed");
    // An ECDSA signature is DER encoded and its length varies with the two numbers in it. For
    // P-256 the bound is 72 bytes and a signature is often 70 or 71, so the unused tail has to go.
    signature.resize(size);
    return signature;
}

std::string fidoSha256(const std::string& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string fidoAuthenticatorData(const std::string& rpId, unsigned char flags,
                                  std::uint32_t signCount)
{
    std::string data = fidoSha256(rpId);
    data += static_cast<char>(flags);
    // The counter is appended with its highest byte first: 258 gives 00 00 01 02. With the 32
    // bytes of the hash and the one of the flags, the result is 37 bytes long.
    for (int shift = 24; shift >= 0; shift -= 8)
        data += static_cast<char>((signCount >> shift) & 0xFF);
    return data;
}

bool es256Verifies(const std::string& publicKeyPem, const std::uint8_t* signedBytes,
                   std::size_t signedSize, const std::uint8_t* signature, std::size_t signatureSize)
{
    BioOwner bio(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())),
                 BIO_free);
    // A PEM text that does not parse leaves the key null, which ends in false below rather than in
    // an exception.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          EVP_MD_CTX_free);
    if (!key || !context) return false;
    // EVP_DigestVerify gives 0 for a signature that does not match and may give a negative value
    // for a malformed one, so only exactly 1 counts as verified.
    return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature, signatureSize, signedBytes, signedSize) == 1;
}

bool fidoAssertionVerifies(const std::string& publicKeyPem, const std::string& authenticatorData,
                           const std::string& clientDataJson, const std::string& signature)
{
    // Rebuilds the bytes that signAssertion signed; a change in either text makes the check fail.
    const std::string signedBytes = authenticatorData + fidoSha256(clientDataJson);
    return es256Verifies(publicKeyPem, reinterpret_cast<const std::uint8_t*>(signedBytes.data()),
                         signedBytes.size(),
                         reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size());
}

}  // namespace qvtest
