// RtlInitUnicodeString: measuring a text into a counted string.
#include <string>

#include "platform/ntdef.h"

extern "C" {

void RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source)
{
    if (destination == nullptr) return;
    if (source == nullptr) {
        *destination = UNICODE_STRING{0, 0, nullptr};
        return;
    }
    // The longest Length that leaves room for the terminator in MaximumLength.
    constexpr std::size_t longest = 0xFFFC;
    const std::size_t bytes = std::char_traits<WCHAR>::length(source) * sizeof(WCHAR);
    const auto length = static_cast<USHORT>(bytes < longest ? bytes : longest);
    destination->Length = length;
    destination->MaximumLength = static_cast<USHORT>(length + sizeof(WCHAR));
    destination->Buffer = const_cast<PWSTR>(source);
}
}
