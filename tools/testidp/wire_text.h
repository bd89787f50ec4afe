// Text forms of the identity server's wire: request targets, percent-encoded path segments,
// base64 and base64url, and the random texts the server hands out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvtestidp {

// The path of a request target, still percent-encoded and without its query: "/a/b" of "/a/b?c"
// and of "http://host:port/a/b?c" (an absolute-form target without a path gives "/").
std::string targetPath(std::string_view target);

// "%XX" escapes (either case) turned into their bytes; nothing for a broken escape.
std::optional<std::string> percentDecode(std::string_view text);

// Bytes of standard base64 with "=" fill, only in its one canonical form; nothing otherwise.
std::optional<std::string> decodeBase64(std::string_view text);
std::string encodeBase64(std::string_view bytes);
// Whether `text` uses only the base64url alphabet (no "+", "/" or "=").
bool isBase64Url(std::string_view text);
// Bytes of base64url without fill, in its canonical form; nothing for any other text.
std::optional<std::string> decodeBase64Url(std::string_view text);
std::string encodeBase64Url(std::string_view bytes);

// Random texts: `bytes` random bytes in lower-case hexadecimal or standard base64 with fill,
// `count` decimal digits.
std::string randomHex(std::size_t bytes);
std::string randomBase64(std::size_t bytes);
std::string randomDigits(std::size_t count);

}  // namespace qvtestidp
