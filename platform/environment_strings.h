// Expansion of environment variables in texts, by the stand-in for the Windows kernel library.
#pragma once

#include "platform/windows_types.h"

extern "C" {

// Replaces each %name% in `source` by the variable's value: the machine's variables first
// (ProgramFiles, ProgramData and those tests set), then the process's environment; names
// compare without regard to letter case and an unknown %name% stays as written. Returns the
// length of the result with its terminator; when `size` characters are too few, nothing is
// written and the size needed is returned. 0 on failure.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
}
