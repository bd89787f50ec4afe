// Punycode (RFC 3492): a Unicode label written in ASCII letters, digits and hyphens, as host
// names carry it after "xn--".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvcef::policy {

// The code points that `encoded` (a label without its "xn--") stands for, its digits read in
// either case; none when it is no Punycode: a non-ASCII character before the last hyphen, a
// character after it that is no digit, a number cut short or too large, or a code point beyond
// Unicode or a surrogate.
std::optional<std::u32string> decodePunycode(std::string_view encoded);

}  // namespace qvcef::policy
