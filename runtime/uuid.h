// Random identifiers.
#pragma once

#include <string>

namespace nc {

// A new random (version 4, RFC 4122 variant) UUID as 36 characters of lower-case hexadecimal
// digits in groups of 8, 4, 4, 4 and 12 joined by "-".
std::string generateUuid();

}  // namespace nc
