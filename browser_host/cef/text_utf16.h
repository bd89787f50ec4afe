// UTF-8 and the UTF-16 of the Win32 window calls. Malformed input becomes U+FFFD.
#pragma once

#include <string>

#include "platform/windows_types.h"

namespace qvcef {
std::u16string Utf8ToUtf16(const std::string& text);
// A null-terminated UTF-16 text; null gives "".
std::string Utf16ToUtf8(LPCWSTR text);
}  // namespace qvcef
