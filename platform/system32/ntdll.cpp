// Stand-in for "ntdll", built into the simulated machine's system folder as libntdll.so. It
// reports the machine's version record (platform/sim/system_info.h); its reference to the machine
// resolves when it is loaded, against the libqvplatform.so that the process has loaded already.
#include "platform/ntdll.h"
#include "platform/sim/system_info_state.h"

extern "C" NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW versionInformation)
{
    return qvsim::detail::getVersion(versionInformation);
}
