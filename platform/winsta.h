// The window-station library "winsta", which the module loads at run time: the one query it uses,
// WinStationQueryInformationW, with the function-pointer type a run-time loading wrapper holds.
// The library is a stand-in in the simulated machine's system folder (platform/system32), answering
// from the machine's session (platform/sim/sessions.h).
#pragma once

#include <cstddef>

#include "platform/windows_types.h"

// The information class that fills a WinStationRemoteAddress record.
constexpr ULONG WinStationRemoteAddress = 29;

// The address of the session's remote client as class 29 fills it: 32 bytes; the Windows address
// family at byte 0 (2 IPv4, 23 IPv6, 0 none), the IPv4 address in bytes 8 to 11, the IPv6 address
// in bytes 12 to 27, the other bytes zero.
struct WINSTATIONREMOTEADDRESS {
    USHORT sin_family;
    BYTE reserved1[6];
    BYTE ipv4[4];
    BYTE ipv6[16];
    BYTE reserved2[4];
};
static_assert(offsetof(WINSTATIONREMOTEADDRESS, ipv4) == 8);
static_assert(offsetof(WINSTATIONREMOTEADDRESS, ipv6) == 12);
static_assert(sizeof(WINSTATIONREMOTEADDRESS) == 32);

// The Windows address families of the record.
constexpr USHORT WINSTATION_AF_INET = 2;
constexpr USHORT WINSTATION_AF_INET6 = 23;

extern "C" {

// Exported by the "winsta" library only; load it at run time.

// Fills `information` (`length` bytes) with the fact `infoClass` of the session `sessionId` on
// `server`. The stand-in knows the class WinStationRemoteAddress of the current session
// (0xFFFFFFFF) of the local server (null): a shorter length fails with ERROR_INSUFFICIENT_BUFFER,
// another class, session or server with ERROR_INVALID_PARAMETER. `*returnLength`, when given,
// gets the bytes written. Each call is recorded; a call failed by a test (qvsim::injectFailure)
// returns FALSE with the injected last error and writes nothing.
BOOLEAN WinStationQueryInformationW(HANDLE server, ULONG sessionId, ULONG infoClass,
                                    PVOID information, ULONG length, PULONG returnLength);

}

using WinStationQueryInformationWFunction = decltype(&WinStationQueryInformationW);
