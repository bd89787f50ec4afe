// Locale information of the stand-in for the Windows kernel library: the name of the simulated
// machine's system default locale (platform/sim/system_info.h).
#pragma once

#include "platform/windows_types.h"

using LCTYPE = DWORD;

// The longest locale name, in characters with the terminator.
constexpr int LOCALE_NAME_MAX_LENGTH = 85;

// The locale name that stands for the system default locale.
inline constexpr const WCHAR* LOCALE_NAME_SYSTEM_DEFAULT = u"!x-sys-default-locale";

// The locale's name ("en-US").
constexpr LCTYPE LOCALE_SNAME = 0x0000005C;

extern "C" {

// Only the system default locale (LOCALE_NAME_SYSTEM_DEFAULT) and LOCALE_SNAME are known: another
// locale name fails with ERROR_INVALID_PARAMETER, another type with ERROR_INVALID_FLAGS. Returns
// the characters written, terminator included. With `size` 0 nothing is written and the result is
// the size needed; a buffer too small fails with ERROR_INSUFFICIENT_BUFFER. Failure returns 0.
int GetLocaleInfoEx(LPCWSTR localeName, LCTYPE type, LPWSTR data, int size);
}
