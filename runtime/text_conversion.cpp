/*
 * Converts text between UTF-8 and UTF-16 and draws random characters. Each converter calls the
 * Windows function twice, first without a buffer to learn the size and then to fill a result of
 * exactly that size. The plain pair returns ordinary strings; the secure pair follows the same
 * path but checks its 64-bit count first and writes straight into a wiping buffer, so no ordinary
 * string holds the secret on the way.
 */
#include "runtime/text_conversion.h"

#include <openssl/rand.h>

#include <limits>

#include "platform/kernel32.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"

namespace nc {
namespace {

constexpr std::uint64_t kMaxCount = std::numeric_limits<int>::max();

}  // namespace

// A count of -1 makes Windows read up to the terminator and include it in the result. A count of 0
// makes the sizing call fail, so empty input gives an empty result.
std::u16string utf8ToWide(const char* text, std::int32_t count)
{
    if (text == nullptr) return {};
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, count, nullptr, 0);
    if (units <= 0) return {};
    std::u16string result(static_cast<std::size_t>(units), u'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text, count, result.data(), units) == 0) return {};
    return result;
}

std::string wideToUtf8(const WCHAR* text, std::int32_t count)
{
    if (text == nullptr) return {};
    // The last two arguments must be null for CP_UTF8, or the call fails.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, count, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string result(static_cast<std::size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, count, result.data(), bytes, nullptr, nullptr) == 0)
        return {};
    return result;
}

SecureWString utf8ToWideSecure(const char* text, std::uint64_t count)
{
    // The Windows conversion takes an int count; longer input is refused as unusable.
    if (text == nullptr || count == 0 || count > kMaxCount) return {};
    // The check above makes this narrowing exact. It also rules out the -1 form, so the input
    // length must be given and no terminator is added.
    const int n = static_cast<int>(count);
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, n, nullptr, 0);
    if (units <= 0) return {};
    SecureWString result(static_cast<std::size_t>(units), u'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text, n, result.data(), units) == 0) return {};
    return result;
}

SecureBuffer wideToUtf8Secure(const WCHAR* text, std::uint64_t count)
{
    if (text == nullptr || count == 0 || count > kMaxCount) return {};
    const int n = static_cast<int>(count);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, n, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    // Sized in bytes, not characters: a single "é" is one UTF-16 unit but two UTF-8 bytes.
    SecureBuffer result(static_cast<std::size_t>(bytes));
    if (WideCharToMultiByte(CP_UTF8, 0, text, n, reinterpret_cast<char*>(result.data()), bytes,
                            nullptr, nullptr) == 0)
        return {};  // `result` wipes whatever the call wrote
    return result;
}

SecureWString randomWString(std::uint64_t count, std::uint64_t lo, std::uint64_t hi)
{
    SecureWString result(static_cast<std::size_t>(count), u'\0');
    if (count == 0) return result;
    // When `hi` is below `lo` the span is 1, and every character is `lo`.
    const std::uint64_t span = hi >= lo ? hi - lo + 1 : 1;
    WCHAR* out = result.data();
    unsigned char draw[2];
    for (std::uint64_t i = 0; i < count; ++i) {
        // Same range and distribution shape as the C runtime's 15-bit rand(), from a CSPRNG.
        if (RAND_bytes(draw, sizeof draw) != 1)
            throw Exception(err::QV_EFAIL, "randomWString", "the random generator failed");
        // Joins two bytes and keeps the low 15 bits. With lo 97 and hi 122 the span is 26; bytes
        // 0x81 and 0x02 give 0x0102 = 258, 258 % 26 = 24, and the character is 121, "y".
        const std::uint64_t value = ((static_cast<std::uint64_t>(draw[0]) << 8) | draw[1]) & 0x7FFF;
        out[i] = static_cast<WCHAR>(lo + value % span);
    }
    // The last two bytes drawn would otherwise stay on the stack and reveal the final character.
    secureZero(draw, sizeof draw);
    return result;
}

}  // namespace nc
