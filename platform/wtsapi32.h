// The Terminal Services queries of "wtsapi32" that the module links: facts of the session it runs
// in, answered by libqvplatform.so from the simulated machine's one session
// (platform/sim/sessions.h).
#pragma once

#include "platform/windows_types.h"

// The local server and the session of the calling process.
#define WTS_CURRENT_SERVER_HANDLE (static_cast<HANDLE>(nullptr))
constexpr DWORD WTS_CURRENT_SESSION = 0xFFFFFFFF;

// The facts WTSQuerySessionInformationW answers (the classes the stand-in knows).
enum WTS_INFO_CLASS {
    WTSUserName = 5,
    WTSDomainName = 7,
    WTSConnectState = 8,
};

// The connect state of a session, a 4-byte value in the buffer of WTSConnectState.
enum WTS_CONNECTSTATE_CLASS {
    WTSActive = 0,
    WTSConnected = 1,
    WTSConnectQuery = 2,
    WTSShadow = 3,
    WTSDisconnected = 4,
    WTSIdle = 5,
    WTSListen = 6,
    WTSReset = 7,
    WTSDown = 8,
    WTSInit = 9,
};
static_assert(sizeof(WTS_CONNECTSTATE_CLASS) == 4);

extern "C" {

// One fact of the session `sessionId` on `server`. The stand-in knows only the current session
// (WTS_CURRENT_SESSION) of the local server (WTS_CURRENT_SERVER_HANDLE); another server fails with
// ERROR_INVALID_HANDLE, another session, another class or a null output with
// ERROR_INVALID_PARAMETER. On success `*buffer` gets a block to release with WTSFreeMemory and
// `*bytes` its size: a WTS_CONNECTSTATE_CLASS (4 bytes) for WTSConnectState; for WTSDomainName and
// WTSUserName the UTF-16 text with its terminator, counted in the size (2 bytes for an empty
// text). Each call is recorded by its class; a call failed by a test (qvsim::injectFailure)
// returns FALSE with the injected last error and writes no output.
BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                 LPWSTR* buffer, DWORD* bytes);

// Releases a block of WTSQuerySessionInformationW; null and foreign pointers are left alone.
void WTSFreeMemory(PVOID memory);

}
