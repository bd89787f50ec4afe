// PBKDF2-HMAC-SHA512 without an allocation per round.
//
// OpenSSL's PKCS5_PBKDF2_HMAC copies its HMAC contexts on every round, and each copy allocates.
// Under AddressSanitizer those allocations, not the hashing, are most of a derivation's time, and
// a sanitized sign-in derives many keys of 16000 rounds. This derivation keeps the keyed SHA-512
// states on the stack and hashes with OpenSSL's SHA-512, so it gives the same bytes in a fraction
// of the time. The sanitizer builds' PKCS5_PBKDF2_HMAC (the key derivation counter's, and the test
// programs') hand SHA-512 derivations to it.
#pragma once

#include <openssl/types.h>

#include <cstddef>

namespace qvlogonui {

// Derives `keyLength` bytes into `key` from the password and the salt, with `rounds` rounds
// (at least one). The keyed states it holds on the stack are wiped before it returns.
void pbkdf2HmacSha512(const unsigned char* password, std::size_t passwordLength,
                      const unsigned char* salt, std::size_t saltLength, unsigned rounds,
                      unsigned char* key, std::size_t keyLength);

// What OpenSSL's PKCS5_PBKDF2_HMAC answers for these arguments. With `sha512Here`, a SHA-512
// derivation of arguments OpenSSL accepts is made by pbkdf2HmacSha512; any other call goes to
// OpenSSL's own function: the next definition after the executable's in the global scope, so a
// program that defines PKCS5_PBKDF2_HMAC itself calls this from that definition.
int pbkdf2HmacHereOrInOpenSsl(const char* password, int passwordLength, const unsigned char* salt,
                              int saltLength, int rounds, const EVP_MD* digest, int keyLength,
                              unsigned char* key, bool sha512Here);

}  // namespace qvlogonui
