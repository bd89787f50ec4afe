// Software restriction levels (SAFER) of the stand-in for the Windows advanced-services library:
// a level handle, and a primary token of the simulated process's user restricted to that level.
// A process started with such a token drops root (platform/processes.h).
#pragma once

#include "platform/windows_types.h"

struct SAFER_LEVEL_HANDLE__;
using SAFER_LEVEL_HANDLE = SAFER_LEVEL_HANDLE__*;

constexpr DWORD SAFER_SCOPEID_MACHINE = 1;
constexpr DWORD SAFER_SCOPEID_USER = 2;

constexpr DWORD SAFER_LEVELID_DISALLOWED = 0x00000;
constexpr DWORD SAFER_LEVELID_UNTRUSTED = 0x01000;
constexpr DWORD SAFER_LEVELID_CONSTRAINED = 0x10000;
constexpr DWORD SAFER_LEVELID_NORMALUSER = 0x20000;
constexpr DWORD SAFER_LEVELID_FULLYTRUSTED = 0x40000;

constexpr DWORD SAFER_LEVEL_OPEN = 1;

extern "C" {

// Opens the level `levelId` of `scopeId` (SAFER_LEVEL_OPEN; `reserved` null); an unknown scope,
// level or flag fails with ERROR_INVALID_PARAMETER. Closed with SaferCloseLevel.
BOOL SaferCreateLevel(DWORD scopeId, DWORD levelId, DWORD openFlags,
                      SAFER_LEVEL_HANDLE* levelHandle, LPVOID reserved);

// A new primary token of the simulated process's user (`inToken` null) or of the user of
// `inToken`, restricted to the level; `flags` must be 0. Closed with CloseHandle.
BOOL SaferComputeTokenFromLevel(SAFER_LEVEL_HANDLE levelHandle, HANDLE inToken,
                                PHANDLE outToken, DWORD flags, LPVOID reserved);

BOOL SaferCloseLevel(SAFER_LEVEL_HANDLE levelHandle);
}
