// SHA512_Init and its kin are deprecated in OpenSSL 3 in favour of EVP, whose contexts are the
// allocations this file avoids. The switch comes before any OpenSSL header, the own one's too.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "tools/logonui/pbkdf2_sha512.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qvlogonui {
namespace {

constexpr std::size_t kBlockSize = SHA512_CBLOCK;       // 128
constexpr std::size_t kDigestSize = SHA512_DIGEST_LENGTH;  // 64

// HMAC-SHA512 with the key's inner and outer states hashed once, copied for every message.
class KeyedSha512 {
public:
    // Brings the key to exactly one hash block, as HMAC requires: a key over 128 bytes is replaced
    // by its 64-byte digest, a shorter one is copied, and zeros fill the rest. A key of exactly
    // 128 bytes is used as it is.
    KeyedSha512(const unsigned char* key, std::size_t keyLength)
    {
        unsigned char block[kBlockSize] = {};
        if (keyLength > kBlockSize)
            SHA512(key, keyLength, block);
        else
            std::copy_n(key, keyLength, block);
        unsigned char pad[kBlockSize];
        for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x36;
        // Each pad fills one whole block, so the saved state has already absorbed it, and a later
        // message costs no further work on the key.
        SHA512_Init(&inner_);
        SHA512_Update(&inner_, pad, kBlockSize);
        for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
        SHA512_Init(&outer_);
        SHA512_Update(&outer_, pad, kBlockSize);
        OPENSSL_cleanse(block, sizeof block);
        OPENSSL_cleanse(pad, sizeof pad);
    }
    ~KeyedSha512()
    {
        OPENSSL_cleanse(&inner_, sizeof inner_);
        OPENSSL_cleanse(&outer_, sizeof outer_);
    }
    KeyedSha512(const KeyedSha512&) = delete;
    KeyedSha512& operator=(const KeyedSha512&) = delete;

    // mac = HMAC(key, first || second)
    void mac(const unsigned char* first, std::size_t firstLength, const unsigned char* second,
             std::size_t secondLength, unsigned char (&mac)[kDigestSize]) const
    {
        // Works on a copy, so the keyed state stays as the constructor left it and serves any
        // number of messages.
        SHA512_CTX context = inner_;
        SHA512_Update(&context, first, firstLength);
        if (secondLength != 0) SHA512_Update(&context, second, secondLength);
        unsigned char innerDigest[kDigestSize];
        SHA512_Final(innerDigest, &context);
        context = outer_;
        SHA512_Update(&context, innerDigest, sizeof innerDigest);
        // The result is written only after both inputs have been read, so the output may be the
        // same buffer as an input. The round loop of pbkdf2HmacSha512 relies on this.
        SHA512_Final(mac, &context);
        OPENSSL_cleanse(&context, sizeof context);
        OPENSSL_cleanse(innerDigest, sizeof innerDigest);
    }

private:
    SHA512_CTX inner_;
    SHA512_CTX outer_;
};

using Pbkdf2 = int (*)(const char*, int, const unsigned char*, int, int, const EVP_MD*, int,
                       unsigned char*);

// OpenSSL's own function: the next definition after this executable's in the global scope.
Pbkdf2 openSslPbkdf2()
{
    // The lookup runs once, at the first call, and its result is kept, null included.
    static const auto next = reinterpret_cast<Pbkdf2>(dlsym(RTLD_NEXT, "PKCS5_PBKDF2_HMAC"));
    return next;
}

}  // namespace

void pbkdf2HmacSha512(const unsigned char* password, std::size_t passwordLength,
                      const unsigned char* salt, std::size_t saltLength, unsigned rounds,
                      unsigned char* key, std::size_t keyLength)
{
    const KeyedSha512 keyed(password, passwordLength);
    unsigned char u[kDigestSize];
    unsigned char t[kDigestSize];
    // Each pass yields 64 bytes of key. Block numbers start at 1 and enter the first HMAC after
    // the salt as four bytes, highest first; a key length of 0 writes nothing.
    for (std::uint32_t block = 1; keyLength != 0; ++block) {
        const unsigned char index[4] = {static_cast<unsigned char>(block >> 24),
                                        static_cast<unsigned char>(block >> 16),
                                        static_cast<unsigned char>(block >> 8),
                                        static_cast<unsigned char>(block)};
        keyed.mac(salt, saltLength, index, sizeof index, u);
        // The first HMAC already counts as round one, so the loop below starts at 1 and does not
        // run when one round is asked for.
        std::copy_n(u, kDigestSize, t);
        for (unsigned round = 1; round < rounds; ++round) {
            // Each round hashes the previous round's output in place, and t gathers the XOR of
            // them all.
            keyed.mac(u, kDigestSize, nullptr, 0, u);
            for (std::size_t i = 0; i < kDigestSize; ++i) t[i] ^= u[i];
        }
        // The last block may be cut short: a key of 100 bytes takes 64 from the first block and 36
        // from the second.
        const std::size_t taken = std::min(keyLength, kDigestSize);
        key = std::copy_n(t, taken, key);
        keyLength -= taken;
    }
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
}

int pbkdf2HmacHereOrInOpenSsl(const char* password, int passwordLength, const unsigned char* salt,
                              int saltLength, int rounds, const EVP_MD* digest, int keyLength,
                              unsigned char* key, bool sha512Here)
{
    // A length of -1 means a zero-terminated password, as in OpenSSL's function. With a null
    // password the -1 stays, fails the test below and is passed on.
    if (passwordLength == -1 && password != nullptr)
        passwordLength = static_cast<int>(std::strlen(password));
    const bool sha512 = digest != nullptr && EVP_MD_get_type(digest) == NID_sha512;
    // Arguments outside these ranges are not judged here but passed on, so the answer to them is
    // OpenSSL's own. A null password or salt is taken only with length 0.
    if (sha512Here && sha512 && rounds >= 1 && keyLength >= 1 && passwordLength >= 0 &&
        saltLength >= 0 && (password != nullptr || passwordLength == 0) &&
        (salt != nullptr || saltLength == 0) && key != nullptr) {
        pbkdf2HmacSha512(reinterpret_cast<const unsigned char*>(password),
                         static_cast<std::size_t>(passwordLength), salt,
                         static_cast<std::size_t>(saltLength), static_cast<unsigned>(rounds), key,
                         static_cast<std::size_t>(keyLength));
        return 1;
    }
    const Pbkdf2 next = openSslPbkdf2();
    if (next == nullptr) return 0;  // OpenSSL's failure answer
    return next(password, passwordLength, salt, saltLength, rounds, digest, keyLength, key);
}

}  // namespace qvlogonui
