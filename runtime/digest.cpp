/*
 * Computes digests and HMACs through OpenSSL, with one table turning the caller's index into the
 * algorithm for both. Each call makes its own context and frees it before looking at the outcome,
 * so no state passes between calls. Results that may be secret are wiped where they would
 * otherwise stay in released or emptied memory.
 */
#include "runtime/digest.h"

// The HMAC_CTX functions are deprecated in OpenSSL 3 but remain supported; this file alone uses
// them.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "runtime/error_codes.h"
#include "runtime/secure_buffer.h"
#include "runtime/strings.h"

namespace nc::crypto {
namespace {

// The C library's EINVAL, which the HMAC routine returns for an unknown digest index.
constexpr std::int32_t HMAC_UNKNOWN_DIGEST = 22;

const EVP_MD* digestByIndex(std::int32_t digestIndex) noexcept
{
    switch (digestIndex) {
    case DIGEST_MD5: return EVP_md5();
    case DIGEST_SHA1: return EVP_sha1();
    case DIGEST_SHA256: return EVP_sha256();
    case DIGEST_SHA512: return EVP_sha512();
    default: return nullptr;
    }
}

}  // namespace

std::int32_t hexDigest(std::int32_t digestIndex, const void* data, std::uint64_t length,
                       std::string* output)
{
    const EVP_MD* md = digestByIndex(digestIndex);
    if (md == nullptr) return err::QV_HASH_DIGEST_NOT_SUPPORTED;

    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int produced = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The chain stops at the first step that fails, so `produced` counts only when `ok` is true.
    const bool ok = context != nullptr && EVP_DigestInit_ex(context, md, nullptr) == 1 &&
                    EVP_DigestUpdate(context, data, length) == 1 &&
                    EVP_DigestFinal_ex(context, digest.data(), &produced) == 1;
    // Reached on failure too; freeing a null context does nothing.
    EVP_MD_CTX_free(context);

    std::int32_t result = err::QV_HASH_FAIL;
    if (ok) {
        // Cuts the buffer from OpenSSL's maximum to the real size, 32 bytes for SHA-256, or the
        // text would end in surplus zeros.
        digest.resize(produced);
        result = strings::hexEncode(digest, output);
    }
    // The digest may be key material (the database key is one).
    secureZero(digest.data(), digest.size());
    return result;
}

std::int32_t hmac(std::int32_t digestIndex, const void* key, std::int32_t keyLength,
                  const void* data, std::uint64_t length, std::vector<std::uint8_t>* output)
{
    const EVP_MD* md = digestByIndex(digestIndex);
    // Tested before the output pointer, so an unknown index with a null output gives 22.
    if (md == nullptr) return HMAC_UNKNOWN_DIGEST;
    if (output == nullptr) return err::QV_EINVAL;

    // HMAC_Final writes straight into this buffer, so it must already have the digest's full size.
    output->resize(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int produced = 0;
    HMAC_CTX* context = HMAC_CTX_new();
    const bool ok = context != nullptr &&
                    HMAC_Init_ex(context, key, keyLength, md, nullptr) == 1 &&
                    HMAC_Update(context, static_cast<const unsigned char*>(data), length) == 1 &&
                    HMAC_Final(context, output->data(), &produced) == 1;
    HMAC_CTX_free(context);

    if (!ok) {
        // Wiped before clear(), which sets the size to 0 but leaves the bytes in the allocation.
        secureZero(output->data(), output->size());
        output->clear();
        return err::QV_HASH_FAIL;
    }
    output->resize(produced);
    return err::SUCCESS;
}

}  // namespace nc::crypto
