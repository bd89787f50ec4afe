// The NT layer library "ntdll", which the module loads at run time and never links: the version
// record and RtlGetVersion, with the function-pointer type a run-time loading wrapper holds.
#pragma once

#include <cstddef>

#include "platform/windows_types.h"

constexpr ULONG VER_PLATFORM_WIN32_NT = 2;
constexpr UCHAR VER_NT_WORKSTATION = 1;

// The caller sets dwOSVersionInfoSize to the size of the record it passes: the basic record, or
// the extended one, whose trailing fields RtlGetVersion then fills as well.
struct RTL_OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
};
using PRTL_OSVERSIONINFOW = RTL_OSVERSIONINFOW*;

struct RTL_OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
};
using PRTL_OSVERSIONINFOEXW = RTL_OSVERSIONINFOEXW*;

static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284);
static_assert(offsetof(RTL_OSVERSIONINFOEXW, szCSDVersion) == 20);
static_assert(offsetof(RTL_OSVERSIONINFOEXW, wServicePackMajor) == 276);
static_assert(offsetof(RTL_OSVERSIONINFOEXW, wSuiteMask) == 280);
static_assert(offsetof(RTL_OSVERSIONINFOEXW, wProductType) == 282);

extern "C" {

// Exported by the "ntdll" library only; load it at run time.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW versionInformation);

}

using RtlGetVersionFunction = decltype(&RtlGetVersion);
