// Known folders of the stand-in (real folders below the simulated machine's root) and the
// splitting of command lines.
#pragma once

#include "platform/windows_types.h"

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;

constexpr DWORD KF_FLAG_CREATE = 0x00008000;

// {62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}
inline constexpr KNOWNFOLDERID FOLDERID_ProgramData = {
    0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

extern "C" {

// The path is allocated with CoTaskMemAlloc; the caller frees it with CoTaskMemFree.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);

// Splits a command line into its arguments by the Windows rules: blanks and tabs separate
// arguments outside double quotes; in arguments after the first, 2n backslashes before a double
// quote give n backslashes and the quote opens or closes a quoted part, 2n+1 give n backslashes
// and a literal quote, a pair of quotes inside a quoted part gives a literal quote, and other
// backslashes stand as they are; the first argument (the program) ends at the closing quote or
// the first blank and knows no escapes. One block of LocalAlloc holds the array and the texts
// (free it with LocalFree); `*numArgs` gets the count. An empty line gives the path of the
// running program.
LPWSTR* CommandLineToArgvW(LPCWSTR commandLine, int* numArgs);
}
