// Base64 (the standard alphabet of RFC 4648 with "=" fill) and its URL-safe form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/secure_buffer.h"

namespace nc::crypto {

// Encode `bytes` (or `count` bytes at `data`) into `output`. Return 0; 1046 for a null data or
// output pointer or a negative count, with the output unchanged; 1136 with the output emptied
// when the text would be longer than INT32_MAX characters.
std::int32_t base64Encode(const std::vector<std::uint8_t>& bytes, std::string* output);
std::int32_t base64Encode(const std::uint8_t* data, std::int32_t count, std::string* output);

// The base64url form of a base64 text: "+" becomes "-", "/" becomes "_", and the text ends
// before its first "=".
std::string toBase64Url(const std::string& base64);

// For secrets: encoding and decoding in wiping buffers. An empty input gives an empty result.
SecureBuffer base64EncodeSecure(const SecureBuffer& bytes);
// Decodes the leading run of alphabet characters and ignores the rest, from the first "=",
// blank, line break or any other byte outside the alphabet on; a single dangling character
// gives nothing.
SecureBuffer base64DecodeSecure(const SecureBuffer& text);

}  // namespace nc::crypto
