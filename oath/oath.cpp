#include "oath/oath.h"

#include <array>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#include "runtime/digest.h"
#include "runtime/error_codes.h"
#include "runtime/secure_buffer.h"

namespace nc::oath {
namespace {

// 10 to the power of the digit count, for 1 to 8 digits.
constexpr std::array<std::uint32_t, 9> kModulus = {0,      10,      100,      1000,     10000,
                                                   100000, 1000000, 10000000, 100000000};

// The 5-bit value of a Base32 character, or -1 outside the alphabet.
int base32Value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

// The digest index of the runtime's HMAC for an algorithm name, or -1 for an unknown name.
std::int32_t digestIndex(const std::string& algorithm)
{
    if (algorithm == "SHA1") return crypto::DIGEST_SHA1;
    if (algorithm == "SHA256") return crypto::DIGEST_SHA256;
    if (algorithm == "SHA512") return crypto::DIGEST_SHA512;
    if (algorithm == "MD5") return crypto::DIGEST_MD5;
    return -1;
}

}  // namespace

std::int32_t base32Decode(const std::string& seed, SecureBuffer* key)
{
    if (key == nullptr) return err::QV_EINVAL;
    *key = SecureBuffer();
    // Seeds come in whole groups of 8 characters (40 bits, 5 bytes) without fill characters.
    if (seed.size() % 8 != 0) return err::QV_EINVAL;
    if (seed.empty()) return err::SUCCESS;

    SecureBuffer decoded(seed.size() * 5 / 8);
    std::size_t written = 0;
    std::uint32_t bits = 0;  // the pending bits, at most 12 of them
    int pending = 0;
    for (const char c : seed) {
        const int value = base32Value(c);
        if (value < 0) return err::QV_EINVAL;
        bits = (bits << 5) | static_cast<std::uint32_t>(value);
        pending += 5;
        if (pending >= 8) {
            pending -= 8;
            decoded.data()[written++] = static_cast<std::uint8_t>(bits >> pending);
            bits &= (1u << pending) - 1;
        }
    }
    *key = std::move(decoded);
    return err::SUCCESS;
}

HOTPGenerator::HOTPGenerator(std::string algorithm, const std::uint8_t* key, std::size_t keyLength,
                             int digits)
    : algorithm_(std::move(algorithm)), key_(key, keyLength), digits_(digits)
{
}

std::int32_t HOTPGenerator::Generate(std::uint64_t counter, SecureBuffer* code) const
{
    if (code == nullptr) return err::QV_EINVAL;
    *code = SecureBuffer();
    const std::int32_t index = digestIndex(algorithm_);
    if (index < 0) return err::QV_EINVAL;
    if (digits_ < 1 || digits_ > 8) return err::QV_EINVAL;
    if (key_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return err::QV_EINVAL;

    std::uint8_t message[8];
    for (int i = 7; i >= 0; --i, counter >>= 8) message[i] = static_cast<std::uint8_t>(counter);

    std::vector<std::uint8_t> digest;
    // Zeroes the digest before its vector releases the memory.
    const WipeGuard wipeDigest(digest);
    const std::int32_t result =
        crypto::hmac(index, key_.data(), static_cast<std::int32_t>(key_.size()), message,
                     sizeof message, &digest);
    if (result != err::SUCCESS) return result;

    // Dynamic truncation: four bytes from the offset that the last byte's low bits name.
    const std::size_t offset = digest.empty() ? 0 : digest.back() & 0x0f;
    if (offset + 4 > digest.size()) return err::QV_EINVAL;
    const std::uint32_t number = (static_cast<std::uint32_t>(digest[offset] & 0x7f) << 24) |
                                 (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                                 (static_cast<std::uint32_t>(digest[offset + 2]) << 8) |
                                 static_cast<std::uint32_t>(digest[offset + 3]);
    const unsigned value = number % kModulus[static_cast<std::size_t>(digits_)];

    char text[16] = {};
    const int length = std::snprintf(text, sizeof text, "%0*u", digits_, value);
    if (length > 0) *code = SecureBuffer(text, static_cast<std::size_t>(length));
    secureZero(text, sizeof text);
    return length > 0 ? err::SUCCESS : err::QV_EINVAL;
}

std::int32_t GenerateOTP(const std::string& seed, int digits, std::uint64_t counter,
                         SecureBuffer* code)
{
    if (code == nullptr) return err::QV_EINVAL;
    *code = SecureBuffer();
    SecureBuffer key;
    const std::int32_t result = base32Decode(seed, &key);
    if (result != err::SUCCESS) return result;
    return HOTPGenerator("SHA1", key.data(), key.size(), digits).Generate(counter, code);
}

}  // namespace nc::oath
