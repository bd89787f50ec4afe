// GetSystemMetrics and the Terminal Services session queries, answered from the simulated
// machine's one session (platform/sim/sessions.h).
#include <cstring>
#include <string>

#include "platform/kernel32.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/sessions_state.h"
#include "platform/text.h"
#include "platform/user32.h"
#include "platform/wtsapi32.h"

namespace {

// A WTS buffer holding `bytes` bytes copied from `data`; null when out of memory.
LPWSTR newWtsBuffer(const void* data, std::size_t bytes)
{
    // The memory comes from allocateWtsBuffer because the caller gives it back through
    // WTSFreeMemory, which hands it to the matching releaseWtsBuffer.
    void* buffer = qvsim::detail::allocateWtsBuffer(bytes);
    if (buffer != nullptr) std::memcpy(buffer, data, bytes);
    return static_cast<LPWSTR>(buffer);
}

// The byte count includes the terminator, which c_str() supplies for the copy: "CORP" gives 5
// units, so 10 bytes.
LPWSTR newWtsText(const std::string& text, DWORD* bytes)
{
    const std::u16string wide = qvplatform::toWide(text);
    *bytes = static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR));
    return newWtsBuffer(wide.c_str(), *bytes);
}

}  // namespace

// Knows SM_REMOTESESSION only. Any other index, and a failure set by a test, gives 0, which a
// caller cannot tell from a local session.
extern "C" int GetSystemMetrics(int index)
{
    if (qvsim::detail::failedByTest("GetSystemMetrics")) return 0;
    if (index != SM_REMOTESESSION) return 0;
    return qvsim::detail::currentSession().remote ? 1 : 0;
}

extern "C" BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId,
                                            WTS_INFO_CLASS infoClass, LPWSTR* buffer,
                                            DWORD* bytes)
{
    // Recorded before the first check, so refused queries and those failed by a test appear in the
    // record too.
    qvsim::detail::recordSessionQuery(static_cast<int>(infoClass));
    if (qvsim::detail::failedByTest("WTSQuerySessionInformationW")) return FALSE;
    if (server != WTS_CURRENT_SERVER_HANDLE) return qvsim::detail::fail(ERROR_INVALID_HANDLE);
    if (sessionId != WTS_CURRENT_SESSION || buffer == nullptr || bytes == nullptr)
        return qvsim::detail::fail(ERROR_INVALID_PARAMETER);

    // One copy of the session serves the whole answer.
    const qvsim::Session session = qvsim::detail::currentSession();
    LPWSTR answer = nullptr;
    DWORD size = 0;
    switch (infoClass) {
    case WTSConnectState: {
        // This answer is the bare enum value, not text, although it leaves through an LPWSTR; the
        // caller has to cast the buffer back.
        const auto state = static_cast<WTS_CONNECTSTATE_CLASS>(session.connectState);
        size = sizeof(state);
        answer = newWtsBuffer(&state, size);
        break;
    }
    case WTSDomainName:
        answer = newWtsText(session.domain, &size);
        break;
    case WTSUserName:
        answer = newWtsText(session.userName, &size);
        break;
    default:
        return qvsim::detail::fail(ERROR_INVALID_PARAMETER);
    }
    // The caller's buffer and bytes are written only after this point, so a failed query leaves
    // both unchanged.
    if (answer == nullptr) return qvsim::detail::fail(ERROR_NOT_ENOUGH_MEMORY);
    *buffer = answer;
    *bytes = size;
    return TRUE;
}

extern "C" void WTSFreeMemory(PVOID memory)
{
    // Null is accepted and ignored.
    if (memory != nullptr) qvsim::detail::releaseWtsBuffer(memory);
}
