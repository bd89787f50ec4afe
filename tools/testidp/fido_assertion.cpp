/*
 * Checks a WebAuthn assertion against what the server expects of it. checkAssertion goes through
 * the client data, the authenticator data, the signature and the signature counter in that order,
 * and the first failure ends it with a text saying why; an empty text means the assertion holds.
 * The order matters: the counter is read at a fixed offset that the authenticator data check has
 * shown to exist, and it is judged only once the signature has covered it. The OpenSSL helpers
 * empty the calling thread's error queue before they return.
 */
#include "tools/testidp/fido_assertion.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <memory>

#include <nlohmann/json.hpp>

namespace qvtestidp {
namespace {

// Authenticator data: SHA-256 of the relying-party id, one byte of flags, a 4-byte counter.
constexpr std::size_t kRpIdHashSize = 32;
constexpr std::size_t kFlagsAt = kRpIdHashSize;
constexpr std::size_t kCounterAt = kFlagsAt + 1;
// 32 bytes of hash, the flags at 32 and the counter at 33 to 36 make 37 bytes. Longer data is
// accepted, as extensions may follow, and the signature covers all of it.
constexpr std::size_t kMinimumSize = kCounterAt + 4;
constexpr unsigned char kUserPresent = 0x01;
constexpr unsigned char kUserVerified = 0x04;

std::string sha256(const std::string& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    // The digest is raw bytes and may contain zeros, so its length is passed explicitly.
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

using KeyOwner = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyOwner readP256Key(const std::string& pem)
{
    // The BIO reads from the caller's string without copying it, so `pem` has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    KeyOwner key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                 EVP_PKEY_free);
    char group[32] = {};
    // "prime256v1" is OpenSSL's name for P-256. Other key types and other curves end as a null
    // key, just like text that is not PEM.
    if (key && (!EVP_PKEY_is_a(key.get(), "EC") ||
                EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr) != 1 ||
                std::string(group) != "prime256v1"))
        key.reset();
    // The caller's thread may go on serving TLS: leave no failure in its OpenSSL error queue.
    ERR_clear_error();
    return key;
}

bool signatureVerifies(EVP_PKEY* key, const std::string& signedBytes, const std::string& signature)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    // EVP_DigestVerify gives 0 for a mismatch and may give a negative number for other errors, so
    // only a result of exactly 1 counts. For an EC key it expects the signature in DER form.
    const bool verified =
        context &&
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(),
                         reinterpret_cast<const unsigned char*>(signedBytes.data()),
                         signedBytes.size()) == 1;
    ERR_clear_error();
    return verified;
}

std::string clientDataRefusal(const AssertionExpectation& expected,
                              const std::string& clientDataJson)
{
    const auto clientData = nlohmann::json::parse(clientDataJson, nullptr, false);
    // A syntax error gives a discarded value, which is not an object either, so this one test
    // covers both cases.
    if (!clientData.is_object()) return "clientDataJSON is not a JSON object";
    // A missing member reads as null, which equals no string, so absent, wrongly typed and
    // different values are all refused by the same comparison.
    if (clientData.value("type", nlohmann::json()) != "webauthn.get")
        return "clientDataJSON is not of type webauthn.get";
    if (clientData.value("challenge", nlohmann::json()) != expected.challenge)
        return "clientDataJSON names another challenge";
    if (clientData.value("origin", nlohmann::json()) != "https://" + expected.rpId)
        return "clientDataJSON names another origin";
    return {};
}

std::string authenticatorDataRefusal(const AssertionExpectation& expected,
                                     const std::string& authenticatorData)
{
    // Must come first: the flags below and signCountOf index into the data without a check of
    // their own.
    if (authenticatorData.size() < kMinimumSize) return "authenticatorData is too short";
    if (authenticatorData.compare(0, kRpIdHashSize, sha256(expected.rpId)) != 0)
        return "authenticatorData is for another relying party";
    const auto flags = static_cast<unsigned char>(authenticatorData[kFlagsAt]);
    if ((flags & kUserPresent) == 0) return "authenticatorData does not report the user present";
    // Flags of 0x01 report presence alone and pass only when verification is not required; 0x05
    // reports both.
    if (expected.userVerificationRequired && (flags & kUserVerified) == 0)
        return "authenticatorData does not report the user verified";
    return {};
}

std::uint32_t signCountOf(const std::string& authenticatorData)
{
    std::uint32_t count = 0;
    // The counter is big-endian: the bytes 00 00 01 02 give 258. The cast keeps a byte of 0x80 or
    // more from being sign-extended over the bits already gathered.
    for (std::size_t i = kCounterAt; i < kCounterAt + 4; ++i)
        count = (count << 8) | static_cast<unsigned char>(authenticatorData[i]);
    return count;
}

}  // namespace

AssertionCheck checkAssertion(const AssertionExpectation& expected,
                              const std::string& authenticatorData,
                              const std::string& clientDataJson, const std::string& signature)
{
    // Without its key nothing proves the assertion came from the credential.
    if (expected.publicKeyPem.empty()) return {"the credential has no public key"};
    if (auto refusal = clientDataRefusal(expected, clientDataJson); !refusal.empty())
        return {refusal};
    if (auto refusal = authenticatorDataRefusal(expected, authenticatorData); !refusal.empty())
        return {refusal};

    const KeyOwner key = readP256Key(expected.publicKeyPem);
    if (!key) return {"the credential's public key is not a P-256 key in PEM"};
    // The authenticator signs its data followed by the hash of the client data, so the JSON is
    // hashed exactly as received; parsing and writing it again could change the bytes.
    if (!signatureVerifies(key.get(), authenticatorData + sha256(clientDataJson), signature))
        return {"the signature does not verify"};

    // A counter that does not move on betrays a cloned key; 0 on both sides is a key that keeps
    // no counter.
    const std::uint32_t count = signCountOf(authenticatorData);
    // With 5 stored, 6 passes while 5 and 0 are refused; with 0 stored, 0 and 1 both pass. The
    // refusal carries the count as well.
    if ((count != 0 || expected.storedSignCount != 0) && count <= expected.storedSignCount)
        return {"the signature counter " + std::to_string(count) + " is not above the stored " +
                    std::to_string(expected.storedSignCount),
                count};
    // The new count goes back to the caller; nothing is stored here.
    return {{}, count};
}

// Shares readP256Key with checkAssertion, so a key accepted when the configuration is read is also
// accepted there.
bool isP256PublicKeyPem(const std::string& pem) { return readP256Key(pem) != nullptr; }

}  // namespace qvtestidp
