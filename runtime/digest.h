// Message digests and HMAC over OpenSSL, the digest chosen by a small index:
//   0 MD5 (16 bytes), 1 SHA-1 (20), 2 SHA-256 (32), 3 SHA-512 (64).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nc::crypto {

inline constexpr std::int32_t DIGEST_MD5 = 0;
inline constexpr std::int32_t DIGEST_SHA1 = 1;
inline constexpr std::int32_t DIGEST_SHA256 = 2;
inline constexpr std::int32_t DIGEST_SHA512 = 3;

// The digest of `length` bytes at `data` as lower-case hexadecimal text. Returns 0; 1275 for an
// unknown index and 1276 when OpenSSL fails, both with the output untouched; 1046 for a null
// output pointer.
std::int32_t hexDigest(std::int32_t digestIndex, const void* data, std::uint64_t length,
                       std::string* output);

// The raw HMAC of `length` bytes at `data` under the `keyLength`-byte key. Returns 0; 22 (EINVAL
// of the C library, not a program error code) for an unknown index and 1046 for a null output
// pointer, both with the output untouched; 1276 with the output emptied when OpenSSL fails.
std::int32_t hmac(std::int32_t digestIndex, const void* key, std::int32_t keyLength,
                  const void* data, std::uint64_t length, std::vector<std::uint8_t>* output);

}  // namespace nc::crypto
