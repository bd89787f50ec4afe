#include "com/debug_output.h"

#include <string>

#include "platform/kernel32.h"
#include "runtime/text_conversion.h"

namespace kestrov {

void debugOutput(std::string_view text) noexcept
{
    try {
        const std::u16string wide = nc::utf8ToWide(text.data(), static_cast<std::int32_t>(text.size()));
        OutputDebugStringW(wide.c_str());
    } catch (...) {
        // A line that cannot be made is dropped.
    }
}

}  // namespace kestrov
