// OATH one-time passcodes: the Base32 seeds that the identity server hands out, and the HOTP codes
// of RFC 4226 from a key and a counter; TOTP (RFC 6238) is HOTP over the number of the time step.
// Every routine returns a program error code (0 for success) instead of throwing. Keys and codes
// are secrets: they live in wiping buffers and are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/secure_buffer.h"

namespace nc::oath {

// Decodes a seed in the RFC 4648 Base32 alphabet, upper case only, into `key` (emptied first).
// Every 8 characters give 5 bytes. Returns 0 (an empty seed gives an empty key), or 1046 for a null
// `key`, a character outside the alphabet (lower case and '=' included) or a length that is not a
// multiple of 8; `key` is then empty.
std::int32_t base32Decode(const std::string& seed, SecureBuffer* key);

// Generates the HOTP codes of one key.
class HOTPGenerator {
public:
    // `algorithm` is "SHA1", "SHA256", "SHA512" or "MD5"; `digits` the length of a code, 1 to 8.
    // Both are checked by Generate.
    HOTPGenerator(std::string algorithm, const std::uint8_t* key, std::size_t keyLength,
                  int digits);

    // The code of `counter` as `digits` decimal digits with leading zeros, into `code` (emptied
    // first). Returns 0; 1046 for a null `code`, an unknown algorithm, a digit count outside 1 to
    // 8, or a digest too short for the truncation offset its last byte names (MD5 with an offset
    // above 12); otherwise the failure of the HMAC (1276).
    std::int32_t Generate(std::uint64_t counter, SecureBuffer* code) const;

private:
    std::string algorithm_;
    SecureBuffer key_;
    int digits_;
};

// The HMAC-SHA1 code of `counter` for a Base32 seed, into `code` (wiped and emptied first).
// Returns 0 or the first failure of base32Decode and HOTPGenerator::Generate.
std::int32_t GenerateOTP(const std::string& seed, int digits, std::uint64_t counter,
                         SecureBuffer* code);

}  // namespace nc::oath
