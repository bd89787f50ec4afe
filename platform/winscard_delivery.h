// How the WinSCard stand-in hands texts and bytes to its callers, shared by both back ends
// (platform/winscard.cpp, platform/winscard_pcsclite.cpp): the size asked for, a block of its own
// for SCARD_AUTOALLOCATE (recorded until SCardFreeMemory), or a copy into the caller's buffer.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "platform/sim/smartcard_state.h"
#include "platform/text.h"
#include "platform/winscard.h"

namespace qvplatform::winscard {

// Hands `data` (of `count` units) to the caller as the length argument asks: the size needed for
// a null buffer, a block of its own for SCARD_AUTOALLOCATE, or a copy into its buffer.
template <typename Unit>
LONG deliver(qvsim::detail::SmartCardService& service, const std::vector<Unit>& data, void* buffer, DWORD* length)
{
    if (length == nullptr) return buffer == nullptr ? SCARD_S_SUCCESS : SCARD_E_INVALID_PARAMETER;
    const auto count = static_cast<DWORD>(data.size());
    if (*length == SCARD_AUTOALLOCATE) {
        if (buffer == nullptr) return SCARD_E_INVALID_PARAMETER;
        void* block = service.buffers.allocate(data.size() * sizeof(Unit), false);
        if (block == nullptr) return SCARD_E_NO_MEMORY;
        if (!data.empty()) std::memcpy(block, data.data(), data.size() * sizeof(Unit));
        *static_cast<void**>(buffer) = block;
        *length = count;
        return SCARD_S_SUCCESS;
    }
    if (buffer == nullptr) {
        *length = count;
        return SCARD_S_SUCCESS;
    }
    if (*length < count) {
        *length = count;
        return SCARD_E_INSUFFICIENT_BUFFER;
    }
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size() * sizeof(Unit));
    *length = count;
    return SCARD_S_SUCCESS;
}

// Names as a multi-string: each with its NUL, then one more NUL.
template <typename Char>
std::vector<Char> multiStringOf(const std::vector<std::basic_string<Char>>& names)
{
    std::vector<Char> text;
    for (const auto& name : names) {
        text.insert(text.end(), name.begin(), name.end());
        text.push_back(Char{});
    }
    if (names.empty()) text.push_back(Char{});
    text.push_back(Char{});
    return text;
}

inline std::vector<WCHAR> multiString(const std::vector<std::u16string>& names) { return multiStringOf(names); }

// The same in UTF-8, for the functions ending in A.
inline std::vector<char> multiStringUtf8(const std::vector<std::string>& names) { return multiStringOf(names); }

inline std::vector<WCHAR> wideText(const std::string& utf8)
{
    const std::u16string wide = qvplatform::toWide(utf8);
    std::vector<WCHAR> text(wide.begin(), wide.end());
    text.push_back(u'\0');
    return text;
}

}  // namespace qvplatform::winscard
