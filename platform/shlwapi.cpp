/*
 * Duplicates a UTF-16 string into COM task memory, clearing the destination before anything else
 * can fail.
 */
#include "platform/shlwapi.h"

#include <cstring>

#include "platform/ole32.h"
#include "platform/sim/machine.h"

extern "C" HRESULT SHStrDupW(LPCWSTR source, LPWSTR* destination)
{
    if (destination == nullptr) return E_INVALIDARG;
    *destination = nullptr;
    if (auto error = qvsim::takeFailure("SHStrDupW")) return static_cast<HRESULT>(*error);
    if (source == nullptr) return E_INVALIDARG;
    std::size_t length = 0;
    while (source[length] != u'\0') ++length;
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((length + 1) * sizeof(WCHAR)));
    if (copy == nullptr) return E_OUTOFMEMORY;
    // The terminator is copied with the text: "ab" has length 2, so 3 units or 6 bytes are moved.
    std::memcpy(copy, source, (length + 1) * sizeof(WCHAR));
    *destination = copy;
    return S_OK;
}
