// UTF-8 (the system's text form) <-> UTF-16 (the form of every Windows interface). Malformed
// input is not refused: each invalid sequence becomes U+FFFD. Failures give an empty result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/windows_types.h"
#include "runtime/secure_buffer.h"

namespace nc {

std::u16string utf8ToWide(const char* text, std::int32_t count);
std::string wideToUtf8(const WCHAR* text, std::int32_t count);

inline std::u16string utf8ToWide(const std::string& text)
{
    return utf8ToWide(text.data(), static_cast<std::int32_t>(text.size()));
}
inline std::string wideToUtf8(const std::u16string& text)
{
    return wideToUtf8(text.data(), static_cast<std::int32_t>(text.size()));
}

// For secrets: the result lives in a wiping buffer, and a failed conversion wipes what it wrote.
SecureWString utf8ToWideSecure(const char* text, std::uint64_t count);
SecureBuffer wideToUtf8Secure(const WCHAR* text, std::uint64_t count);

// `count` random characters, each in lo..hi (inclusive).
SecureWString randomWString(std::uint64_t count, std::uint64_t lo, std::uint64_t hi);

}  // namespace nc
