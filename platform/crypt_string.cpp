// Base64 conversions of the crypto library (platform/wincrypt.h): CryptBinaryToStringA and
// CryptStringToBinaryA.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/crypt_state.h"
#include "platform/sim/machine_state.h"
#include "platform/wincrypt.h"

namespace {

// The index of a character here is its six-bit value, so sextet has to stay the exact inverse of
// this order. Callers mask with 0x3F, which keeps the index below 64 and off the array's
// terminator.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----\r\n";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----\r\n";
// A multiple of 4, so a line break falls between groups of four characters; a full line carries 48
// bytes.
constexpr std::size_t kLineLength = 64;

// Base64 in lines of kLineLength characters, each ending in CR LF.
std::string encodeLines(const BYTE* data, std::size_t size)
{
    std::string encoded;
    // Rounds up to whole groups of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8 characters. The
    // line breaks are added later, in a second string.
    encoded.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t left = size - i;
        // Packs up to three bytes into 24 bits, first byte highest. Bytes past the end count as
        // zero and are never read, as `left` is tested first.
        const std::uint32_t group = (std::uint32_t{data[i]} << 16) |
                                    (left > 1 ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                    (left > 2 ? std::uint32_t{data[i + 2]} : 0);
        encoded += kAlphabet[(group >> 18) & 0x3F];
        encoded += kAlphabet[(group >> 12) & 0x3F];
        // A short last group is padded to four characters. The single byte 0x4D makes the group
        // 0x4D0000, whose sextets 19 and 16 give "TQ", and with no second or third byte the result
        // is "TQ==".
        encoded += left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        encoded += left > 2 ? kAlphabet[group & 0x3F] : '=';
    }
    std::string lines;
    // append stops at the end of `encoded`, so a last line may be shorter but still gets its CR
    // LF. Empty input produces no line at all.
    for (std::size_t i = 0; i < encoded.size(); i += kLineLength) {
        lines.append(encoded, i, kLineLength);
        lines += "\r\n";
    }
    return lines;
}

// The value 0 to 63 of a base64 character, or -1 for any other. '=' also yields -1, so decode has
// to deal with padding before it calls this.
int sextet(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// CR and LF count as blanks, which lets decode read the broken lines that encodeLines writes.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Base64 with blanks skipped; padding is optional but nothing may follow it. Empty or invalid
// text gives nothing.
std::optional<std::vector<BYTE>> decode(std::string_view text)
{
    std::vector<BYTE> bytes;
    std::uint32_t group = 0;
    int count = 0;    // sextets in `group`
    int padding = 0;  // '=' seen
    bool any = false;
    for (const char c : text) {
        if (isBlank(c)) continue;
        if (c == '=') {
            // Padding may only complete a group that already holds two or three sextets. "TQ=="
            // passes with 2 + 1 and 2 + 2, while a third '=' makes 5 and fails. After a full group
            // `count` is back at 0, so "TWFu=" fails too.
            if (count < 2 || count + ++padding > 4) return std::nullopt;
            continue;
        }
        const int value = sextet(c);
        if (value < 0 || padding > 0) return std::nullopt;
        any = true;
        group = (group << 6) | static_cast<std::uint32_t>(value);
        // Four sextets are 24 bits, hence three bytes, and each cast keeps just the low eight
        // bits. `group` must restart at zero so that old bits don't reach the next group.
        if (++count == 4) {
            bytes.push_back(static_cast<BYTE>(group >> 16));
            bytes.push_back(static_cast<BYTE>(group >> 8));
            bytes.push_back(static_cast<BYTE>(group));
            group = 0;
            count = 0;
        }
    }
    // A lone sextet holds six bits, too few for a byte, so the text is cut short or damaged.
    if (count == 1) return std::nullopt;
    // Two sextets are 12 bits, of which the low four are spare: "TQ" gives 0x4D0, and the shift
    // leaves 0x4D. Three sextets are 18 bits with two spare, hence the shifts by 10 and 2 below.
    if (count == 2) bytes.push_back(static_cast<BYTE>(group >> 4));
    if (count == 3) {
        bytes.push_back(static_cast<BYTE>(group >> 10));
        bytes.push_back(static_cast<BYTE>(group >> 2));
    }
    if (!any) return std::nullopt;
    return bytes;
}

// The result of a decoding: `skipped` counts the characters before the header, and `format` names
// the format found, which is never CRYPT_STRING_BASE64_ANY.
struct Decoded {
    std::vector<BYTE> bytes;
    DWORD skipped = 0;
    DWORD format = CRYPT_STRING_BASE64;
};

// The base64 between a "-----BEGIN ...-----" line and the "-----END " after it.
std::optional<Decoded> decodeWithHeader(std::string_view text)
{
    const std::size_t begin = text.find("-----BEGIN ");
    if (begin == std::string_view::npos) return std::nullopt;
    // Starts 11 characters on, past "-----BEGIN " itself, so that the opening dashes aren't taken
    // for the closing ones.
    const std::size_t headerEnd = text.find("-----", begin + 11);
    if (headerEnd == std::string_view::npos) return std::nullopt;
    const std::size_t bodyStart = headerEnd + 5;
    // The label after END isn't compared with the one after BEGIN, and text after this point isn't
    // read.
    const std::size_t end = text.find("-----END ", bodyStart);
    if (end == std::string_view::npos) return std::nullopt;
    auto bytes = decode(text.substr(bodyStart, end - bodyStart));
    if (!bytes) return std::nullopt;
    return Decoded{std::move(*bytes), static_cast<DWORD>(begin), CRYPT_STRING_BASE64HEADER};
}

// Under CRYPT_STRING_BASE64_ANY a header decides the format for good: if the part inside it fails,
// the text isn't tried again as plain base64. Under CRYPT_STRING_BASE64 a header makes decoding
// fail, since '-' is no base64 character.
std::optional<Decoded> decodeText(std::string_view text, DWORD format)
{
    if (format == CRYPT_STRING_BASE64HEADER) return decodeWithHeader(text);
    const bool hasHeader = text.find("-----BEGIN ") != std::string_view::npos;
    if (format == CRYPT_STRING_BASE64_ANY && hasHeader) return decodeWithHeader(text);
    auto bytes = decode(text);
    if (!bytes) return std::nullopt;
    return Decoded{std::move(*bytes), 0, CRYPT_STRING_BASE64};
}

}  // namespace

extern "C" {

BOOL CryptBinaryToStringA(const BYTE* binary, DWORD size, DWORD flags, LPSTR text, DWORD* length)
{
    if (qvsim::detail::failedByTest("CryptBinaryToStringA")) return FALSE;
    if (length == nullptr || (binary == nullptr && size != 0) ||
        (flags != CRYPT_STRING_BASE64HEADER && flags != CRYPT_STRING_BASE64)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string encoded = encodeLines(binary, size);
    if (flags == CRYPT_STRING_BASE64HEADER)
        encoded = std::string(kBegin) + encoded + std::string(kEnd);
    // Counts the terminator, whereas the length reported after a copy leaves it out. One byte as
    // plain base64 is "TQ==" with CR LF, so 7 is needed and 6 is reported.
    const DWORD needed = static_cast<DWORD>(encoded.size()) + 1;
    if (text == nullptr) {
        *length = needed;
        return TRUE;
    }
    if (*length < needed) {
        *length = needed;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::memcpy(text, encoded.c_str(), needed);
    *length = needed - 1;
    return TRUE;
}

BOOL CryptStringToBinaryA(LPCSTR text, DWORD length, DWORD flags, BYTE* binary, DWORD* size,
                          DWORD* skipped, DWORD* usedFlags)
{
    if (qvsim::detail::failedByTest("CryptStringToBinaryA")) return FALSE;
    if (text == nullptr || size == nullptr ||
        (flags != CRYPT_STRING_BASE64HEADER && flags != CRYPT_STRING_BASE64 &&
         flags != CRYPT_STRING_BASE64_ANY)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A length of 0 means the text ends at its terminator.
    const std::string_view input(text, length != 0 ? length : std::strlen(text));
    const std::optional<Decoded> decoded = decodeText(input, flags);
    if (!decoded) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(decoded->bytes.size());
    // A null `binary` asks for the size alone, yet `skipped` and `usedFlags` are still filled.
    // When the buffer is too small they stay untouched and only the size is updated.
    if (binary != nullptr) {
        if (*size < needed) {
            *size = needed;
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        std::memcpy(binary, decoded->bytes.data(), needed);
    }
    *size = needed;
    if (skipped != nullptr) *skipped = decoded->skipped;
    if (usedFlags != nullptr) *usedFlags = decoded->format;
    return TRUE;
}

}  // extern "C"
