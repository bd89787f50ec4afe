// Stand-in for "ntdll", built into the simulated machine's system folder as libntdll.so. The
// machine reports Windows 10 22H2 (10.0.19045), a workstation.
#include "platform/ntdll.h"

namespace {

constexpr USHORT kSuiteSingleUserTerminalServices = 0x0100;

}  // namespace

extern "C" NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW versionInformation)
{
    versionInformation->dwMajorVersion = 10;
    versionInformation->dwMinorVersion = 0;
    versionInformation->dwBuildNumber = 19045;
    versionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    for (WCHAR& c : versionInformation->szCSDVersion) c = u'\0';
    if (versionInformation->dwOSVersionInfoSize == sizeof(RTL_OSVERSIONINFOEXW)) {
        auto* extended = reinterpret_cast<PRTL_OSVERSIONINFOEXW>(versionInformation);
        extended->wServicePackMajor = 0;
        extended->wServicePackMinor = 0;
        extended->wSuiteMask = kSuiteSingleUserTerminalServices;
        extended->wProductType = VER_NT_WORKSTATION;
        extended->wReserved = 0;
    }
    return STATUS_SUCCESS;
}
