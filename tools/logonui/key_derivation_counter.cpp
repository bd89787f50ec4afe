#include "tools/logonui/key_derivation_counter.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <atomic>

#include "tools/logonui/pbkdf2_sha512.h"

namespace {

// Under the sanitizers OpenSSL's per-round allocations are most of a derivation's time, so the
// SHA-512 derivations are made here (pbkdf2_sha512.h; CMake defines QV_HOST_DERIVES_SHA512 in
// those configurations). Elsewhere OpenSSL makes them, so that the sign-in benchmark times the
// derivation the module really runs.
#ifdef QV_HOST_DERIVES_SHA512
constexpr bool kDeriveSha512Here = true;
#else
constexpr bool kDeriveSha512Here = false;
#endif

// SQLCipher's HMAC key derivation runs this many rounds on every open; a page key takes more.
constexpr int kHmacKeyRounds = 2;

std::atomic<std::uint64_t> derivations{0};

}  // namespace

extern "C" __attribute__((visibility("default"))) int PKCS5_PBKDF2_HMAC(
    const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
    const EVP_MD* digest, int keylen, unsigned char* out)
{
    if (iter > kHmacKeyRounds) derivations.fetch_add(1, std::memory_order_relaxed);
    return qvlogonui::pbkdf2HmacHereOrInOpenSsl(pass, passlen, salt, saltlen, iter, digest, keylen,
                                               out, kDeriveSha512Here);
}

namespace qvlogonui {

std::optional<std::uint64_t> keyDerivations()
{
    // The libraries loaded later bind to the first definition of the global scope.
    if (dlsym(RTLD_DEFAULT, "PKCS5_PBKDF2_HMAC") != reinterpret_cast<void*>(&PKCS5_PBKDF2_HMAC))
        return std::nullopt;
    return derivations.load(std::memory_order_relaxed);
}

}  // namespace qvlogonui
