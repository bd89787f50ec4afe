// String helpers of the stand-in for the Windows shell light-weight utility library.
#pragma once

#include "platform/windows_types.h"

extern "C" {

// A copy of `source` in COM task memory (CoTaskMemAlloc), which the receiver frees with
// CoTaskMemFree. A null `destination` gives E_INVALIDARG; a null `source` sets `*destination` to
// null and gives E_INVALIDARG; a failed allocation sets it to null and gives E_OUTOFMEMORY.
HRESULT SHStrDupW(LPCWSTR source, LPWSTR* destination);
}
