// Internal state of the simulated machine's session, shared by the stand-in functions of
// libqvplatform.so and by the "winsta" system library, whose reference to it resolves at load time
// against the loaded libqvplatform.so.
#pragma once

#include <cstddef>

#include "platform/sim/sessions.h"
#include "platform/winsta.h"

namespace qvsim::detail {

// A copy of the session as a test set it.
Session currentSession();

// Records one WTSQuerySessionInformationW call of `infoClass`.
void recordSessionQuery(int infoClass);

// WTS buffers: counted until released. Release is false for a pointer that is not a live buffer
// (and then frees nothing).
void* allocateWtsBuffer(std::size_t bytes);
bool releaseWtsBuffer(void* buffer);

// The answer of the "winsta" library's WinStationQueryInformationW.
BOOLEAN queryWinStationInformation(HANDLE server, ULONG sessionId, ULONG infoClass,
                                   PVOID information, ULONG length, PULONG returnLength);

}  // namespace qvsim::detail
