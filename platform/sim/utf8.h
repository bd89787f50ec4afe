// UTF-8 decoding shared by the stand-in's source files (the text conversion functions and the
// registry's test controls, which take UTF-8 text).
#pragma once

#include <string>
#include <string_view>

namespace qvsim::detail {

// Appends `utf8` to `out` as UTF-16. Each invalid sequence becomes U+FFFD; when `strict`, the
// first invalid sequence stops the decoding instead and the result is false.
bool utf8ToUtf16(std::string_view utf8, std::u16string& out, bool strict);

}  // namespace qvsim::detail
