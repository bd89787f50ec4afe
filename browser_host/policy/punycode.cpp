#include "browser_host/policy/punycode.h"

#include <cstdint>

namespace qvcef::policy {
namespace {

// The parameters that make Punycode of the general bootstring method.
constexpr std::uint32_t kBase = 36;
constexpr std::uint32_t kTMin = 1;
constexpr std::uint32_t kTMax = 26;
constexpr std::uint32_t kSkew = 38;
constexpr std::uint32_t kDamp = 700;
constexpr std::uint32_t kInitialBias = 72;
constexpr char32_t kInitialCodePoint = 0x80;
// The largest number the decoder works with, as the engine's IDNA library takes it.
constexpr std::uint32_t kMaxNumber = 0x7FFFFFFF;

// a-z and A-Z are 0 to 25, 0-9 are 26 to 35; anything else is no digit.
std::optional<std::uint32_t> punycodeDigit(char c)
{
    if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a');
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 26);
    return std::nullopt;
}

std::uint32_t adaptBias(std::uint32_t delta, std::uint32_t points, bool first)
{
    delta /= first ? kDamp : 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

}  // namespace

std::optional<std::u32string> decodePunycode(std::string_view encoded)
{
    std::u32string decoded;
    // The basic code points come first, up to the last hyphen; with none before it, that hyphen
    // is read as a digit (and fails).
    const auto delimiter = encoded.rfind('-');
    std::size_t in = 0;
    if (delimiter != std::string_view::npos && delimiter > 0) {
        for (const char c : encoded.substr(0, delimiter)) {
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            decoded.push_back(static_cast<char32_t>(c));
        }
        in = delimiter + 1;
    }

    std::uint32_t codePoint = kInitialCodePoint;
    std::uint32_t bias = kInitialBias;
    std::uint32_t i = 0;
    while (in < encoded.size()) {
        // One variable-length number: the insertion's place and code point together.
        const std::uint32_t before = i;
        std::uint32_t weight = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (in >= encoded.size()) return std::nullopt;
            const auto digit = punycodeDigit(encoded[in++]);
            if (!digit || *digit > (kMaxNumber - i) / weight) return std::nullopt;
            i += *digit * weight;
            const std::uint32_t threshold = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
            if (*digit < threshold) break;
            if (weight > kMaxNumber / (kBase - threshold)) return std::nullopt;
            weight *= kBase - threshold;
        }
        const auto points = static_cast<std::uint32_t>(decoded.size() + 1);
        bias = adaptBias(i - before, points, before == 0);
        if (i / points > kMaxNumber - codePoint) return std::nullopt;
        codePoint += i / points;
        i %= points;
        if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return std::nullopt;
        decoded.insert(decoded.begin() + i, static_cast<char32_t>(codePoint));
        ++i;
    }
    return decoded;
}

}  // namespace qvcef::policy
