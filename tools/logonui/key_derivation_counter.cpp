#include "tools/logonui/key_derivation_counter.h"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstring>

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

using Pbkdf2 = int (*)(const char*, int, const unsigned char*, int, int, const EVP_MD*, int,
                       unsigned char*);

// OpenSSL's own function: the next definition after this executable's in the global scope.
Pbkdf2 openSslPbkdf2()
{
    static const auto next = reinterpret_cast<Pbkdf2>(dlsym(RTLD_NEXT, "PKCS5_PBKDF2_HMAC"));
    return next;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int PKCS5_PBKDF2_HMAC(
    const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
    const EVP_MD* digest, int keylen, unsigned char* out)
{
    if (iter > kHmacKeyRounds) derivations.fetch_add(1, std::memory_order_relaxed);
    // SQLCipher's and the storage layer's derivations; anything else, and any call OpenSSL would
    // refuse, goes to OpenSSL.
    if (passlen == -1 && pass != nullptr) passlen = static_cast<int>(std::strlen(pass));
    const bool sha512 = digest != nullptr && EVP_MD_get_type(digest) == NID_sha512;
    if (kDeriveSha512Here && sha512 && iter >= 1 && keylen >= 1 && passlen >= 0 && saltlen >= 0 &&
        (pass != nullptr || passlen == 0) && (salt != nullptr || saltlen == 0) && out != nullptr) {
        qvlogonui::pbkdf2HmacSha512(reinterpret_cast<const unsigned char*>(pass),
                                    static_cast<std::size_t>(passlen), salt,
                                    static_cast<std::size_t>(saltlen), static_cast<unsigned>(iter),
                                    out, static_cast<std::size_t>(keylen));
        return 1;
    }
    const Pbkdf2 next = openSslPbkdf2();
    if (next == nullptr) return 0;  // OpenSSL's failure answer
    return next(pass, passlen, salt, saltlen, iter, digest, keylen, out);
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
