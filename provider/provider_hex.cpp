/*
 * Writes a 32-bit value in base 16 through a small stack buffer.
 */
#include "provider/provider_hex.h"

#include <array>
#include <charconv>

namespace kestrov {

std::string hexDigits(std::uint32_t value)
{
    // Eight characters hold even ffffffff, so to_chars cannot run out of room.
    std::array<char, 8> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value, 16);
    return std::string(digits.data(), result.ptr);
}

}  // namespace kestrov
