#include "runtime/base64.h"

#include <array>
#include <limits>

#include "runtime/error_codes.h"

namespace nc::crypto {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char FILL = '=';
// Marks a byte outside the alphabet in the decoding table.
constexpr std::uint8_t NOT_IN_ALPHABET = 64;

constexpr std::array<std::uint8_t, 256> makeDecodingTable()
{
    std::array<std::uint8_t, 256> table{};
    for (auto& value : table) value = NOT_IN_ALPHABET;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
    return table;
}
constexpr std::array<std::uint8_t, 256> DECODING_TABLE = makeDecodingTable();

// Text length for `count` bytes, in 64 bits so that no count can overflow it.
constexpr std::uint64_t encodedLength(std::uint64_t count) { return (count + 2) / 3 * 4; }

// Writes the encodedLength(count) characters of `count` bytes at `data` to `out`.
void encodeTo(const std::uint8_t* data, std::uint64_t count, char* out) noexcept
{
    std::uint64_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const std::uint32_t group = (std::uint32_t{data[i]} << 16) |
                                    (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        *out++ = ALPHABET[(group >> 18) & 0x3F];
        *out++ = ALPHABET[(group >> 12) & 0x3F];
        *out++ = ALPHABET[(group >> 6) & 0x3F];
        *out++ = ALPHABET[group & 0x3F];
    }
    const std::uint64_t rest = count - i;
    if (rest == 0) return;
    const std::uint32_t group =
        (std::uint32_t{data[i]} << 16) | (rest == 2 ? std::uint32_t{data[i + 1]} << 8 : 0);
    *out++ = ALPHABET[(group >> 18) & 0x3F];
    *out++ = ALPHABET[(group >> 12) & 0x3F];
    *out++ = rest == 2 ? ALPHABET[(group >> 6) & 0x3F] : FILL;
    *out = FILL;
}

// The shared tail of both encoders, once their arguments are known to be usable. The length is
// checked before a byte of `data` is read.
std::int32_t encodeToString(const std::uint8_t* data, std::uint64_t count, std::string* output)
{
    output->clear();
    const std::uint64_t length = encodedLength(count);
    if (length > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return err::QV_EOUTOFRANGE;
    // Sized once, so that no reallocation leaves a copy of the text behind.
    output->resize(length);
    encodeTo(data, count, output->data());
    return err::SUCCESS;
}

}  // namespace

std::int32_t base64Encode(const std::vector<std::uint8_t>& bytes, std::string* output)
{
    if (output == nullptr) return err::QV_EINVAL;
    return encodeToString(bytes.data(), bytes.size(), output);
}

std::int32_t base64Encode(const std::uint8_t* data, std::int32_t count, std::string* output)
{
    if (data == nullptr || output == nullptr || count < 0) return err::QV_EINVAL;
    return encodeToString(data, static_cast<std::uint64_t>(count), output);
}

std::string toBase64Url(const std::string& base64)
{
    std::string url = base64.substr(0, base64.find(FILL));
    for (char& c : url) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    return url;
}

SecureBuffer base64EncodeSecure(const SecureBuffer& bytes)
{
    if (bytes.empty()) return {};
    SecureBuffer text(encodedLength(bytes.size()));
    encodeTo(bytes.data(), bytes.size(), reinterpret_cast<char*>(text.data()));
    return text;
}

SecureBuffer base64DecodeSecure(const SecureBuffer& text)
{
    if (text.empty()) return {};
    const std::uint8_t* in = text.data();
    std::size_t count = 0;
    while (count < text.size() && DECODING_TABLE[in[count]] != NOT_IN_ALPHABET) ++count;

    SecureBuffer bytes((count + 3) / 4 * 3 + 1);
    std::uint8_t* out = bytes.data();
    std::size_t produced = 0;
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const std::uint32_t group =
            (std::uint32_t{DECODING_TABLE[in[i]]} << 18) |
            (std::uint32_t{DECODING_TABLE[in[i + 1]]} << 12) |
            (std::uint32_t{DECODING_TABLE[in[i + 2]]} << 6) | DECODING_TABLE[in[i + 3]];
        out[produced++] = static_cast<std::uint8_t>(group >> 16);
        out[produced++] = static_cast<std::uint8_t>(group >> 8);
        out[produced++] = static_cast<std::uint8_t>(group);
    }
    // Two trailing characters carry one byte, three carry two; one alone carries none.
    const std::size_t rest = count - i;
    if (rest >= 2) {
        const std::uint32_t group =
            (std::uint32_t{DECODING_TABLE[in[i]]} << 18) |
            (std::uint32_t{DECODING_TABLE[in[i + 1]]} << 12) |
            (rest == 3 ? std::uint32_t{DECODING_TABLE[in[i + 2]]} << 6 : 0);
        out[produced++] = static_cast<std::uint8_t>(group >> 16);
        if (rest == 3) out[produced++] = static_cast<std::uint8_t>(group >> 8);
    }
    bytes.resize(produced);
    return bytes;
}

}  // namespace nc::crypto
