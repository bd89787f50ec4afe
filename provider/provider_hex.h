// Hexadecimal digits of the provider's log lines ("dwFlags=0x" + digits).
#pragma once

#include <cstdint>
#include <string>

namespace kestrov {

// Lower-case hexadecimal digits without leading zeros: "0", "80100".
std::string hexDigits(std::uint32_t value);

}  // namespace kestrov
