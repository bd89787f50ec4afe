// Stand-in for "winsta", built into the simulated machine's system folder as libwinsta.so. It
// reports the address of the session's client (platform/sim/sessions.h); its reference to the
// machine resolves when it is loaded, against the libqvplatform.so that the process has loaded
// already.
#include "platform/sim/sessions_state.h"
#include "platform/winsta.h"

extern "C" BOOLEAN WinStationQueryInformationW(HANDLE server, ULONG sessionId, ULONG infoClass,
                                               PVOID information, ULONG length,
                                               PULONG returnLength)
{
    return qvsim::detail::queryWinStationInformation(server, sessionId, infoClass, information,
                                                     length, returnLength);
}
