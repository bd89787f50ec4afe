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

constexpr std::size_t kRpIdHashSize = 32;
constexpr unsigned char kUserPresent = 0x01;

std::string sha256(const std::string& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

using KeyOwner = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyOwner readP256Key(const std::string& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    KeyOwner key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr,
                 EVP_PKEY_free);
    char group[32] = {};
    if (key && (!EVP_PKEY_is_a(key.get(), "EC") ||
                EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr) != 1 ||
                std::string(group) != "prime256v1"))
        key.reset();
    return key;
}

}  // namespace

std::string assertionRefusal(const std::string& publicKeyPem, const std::string& rpId,
                             const std::string& challenge, const std::string& authenticatorData,
                             const std::string& clientDataJson, const std::string& signature)
{
    const auto clientData = nlohmann::json::parse(clientDataJson, nullptr, false);
    if (!clientData.is_object()) return "clientDataJSON is not a JSON object";
    if (clientData.value("type", nlohmann::json()) != "webauthn.get")
        return "clientDataJSON is not of type webauthn.get";
    if (clientData.value("challenge", nlohmann::json()) != challenge)
        return "clientDataJSON names another challenge";

    if (authenticatorData.size() < kRpIdHashSize + 5) return "authenticatorData is too short";
    if (authenticatorData.compare(0, kRpIdHashSize, sha256(rpId)) != 0)
        return "authenticatorData is for another relying party";
    if ((static_cast<unsigned char>(authenticatorData[kRpIdHashSize]) & kUserPresent) == 0)
        return "authenticatorData does not report the user present";

    const KeyOwner key = readP256Key(publicKeyPem);
    const std::string signedBytes = authenticatorData + sha256(clientDataJson);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    const bool verified =
        key && context &&
        EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(),
                         reinterpret_cast<const unsigned char*>(signedBytes.data()),
                         signedBytes.size()) == 1;
    // The thread goes on serving TLS: leave no failure behind in its OpenSSL error queue.
    ERR_clear_error();
    if (!key) return "the credential's public key is not a P-256 key in PEM";
    if (!verified) return "the signature does not verify";
    return {};
}

}  // namespace qvtestidp
