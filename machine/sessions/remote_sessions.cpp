/*
 * Answers questions about the current Windows session from three sources: a system metric, the WTS
 * queries and the run-time loaded winsta library. The state and name getters share querySession,
 * whose owning buffer is released when the getter returns, and they turn a null buffer into
 * QV_EFAIL. The client address takes its own path through WinStationQueryInformationW and reports
 * a failed lookup by an empty text, not by a code.
 */
#include "machine/sessions/remote_sessions.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <new>

#include "machine/sessions/winsta_library.h"
#include "platform/user32.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"

namespace kestrov::rs {
namespace {

// The session of the calling process on the local server.
constexpr ULONG kCurrentSession = 0xFFFFFFFF;

// Releases a buffer of WTSQuerySessionInformationW on every path.
struct WtsMemoryFree {
    void operator()(WCHAR* buffer) const noexcept { WTSFreeMemory(buffer); }
};
using WtsBuffer = std::unique_ptr<WCHAR, WtsMemoryFree>;

// Asks one fact of the current session; the buffer is null unless the call succeeded and
// returned a non-null, non-empty block.
WtsBuffer querySession(WTS_INFO_CLASS infoClass, DWORD* bytes)
{
    LPWSTR raw = nullptr;
    *bytes = 0;
    const BOOL ok = WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION,
                                                infoClass, &raw, bytes);
    // Ownership is taken before the result is checked, so that a block returned together with a
    // zero byte count is freed as well.
    WtsBuffer buffer(raw);
    if (ok == FALSE || *bytes == 0) buffer.reset();
    return buffer;
}

}  // namespace

bool IsRemoteSession()
{
    QV_TRACE(nc::logging::DEBUG);
    return GetSystemMetrics(SM_REMOTESESSION) != 0;
}

std::int32_t GetSessionState(int* state)
{
    QV_TRACE(nc::logging::DEBUG);
    if (state == nullptr) return nc::err::QV_EINVAL;
    *state = 0;
    DWORD bytes = 0;
    const WtsBuffer buffer = querySession(WTSConnectState, &bytes);
    // A block shorter than four bytes is refused, because the read below would run past its end.
    if (buffer == nullptr || bytes < sizeof(std::int32_t)) return nc::err::QV_EFAIL;
    *state = *reinterpret_cast<const std::int32_t*>(buffer.get());
    return 0;
}

std::int32_t _querySessionString(WTS_INFO_CLASS infoClass, std::string* value)
{
    if (value == nullptr) return nc::err::QV_EINVAL;
    value->clear();
    DWORD bytes = 0;
    const WtsBuffer buffer = querySession(infoClass, &bytes);
    if (buffer == nullptr) return nc::err::QV_EFAIL;
    // The byte count holds the terminator, which is dropped.
    const DWORD characters = bytes / sizeof(WCHAR);
    // An answer of 10 bytes is 5 characters, of which 4 are converted. One of 2 bytes is the
    // terminator alone: the value stays empty and the code is still 0.
    if (characters > 1)
        *value = nc::wideToUtf8(buffer.get(), static_cast<std::int32_t>(characters - 1));
    return 0;
}

std::int32_t GetSessionUser(std::string* domain, std::string* user)
{
    QV_TRACE(nc::logging::DEBUG);
    if (domain == nullptr || user == nullptr) return nc::err::QV_EINVAL;
    // Both are emptied before the first query, since a failure on the domain returns without
    // reaching the user name and would otherwise leave an old one there.
    domain->clear();
    user->clear();
    if (const std::int32_t code = _querySessionString(WTSDomainName, domain); code != 0)
        return code;
    return _querySessionString(WTSUserName, user);
}

std::string GetClientAddress()
{
    QV_TRACE(nc::logging::DEBUG);
    std::shared_ptr<WinstaDLL> winsta;
    try {
        winsta = _getWinstaDLL(nc::library::getLibraryRegistry());
    } catch (const nc::Exception&) {
        nc::logging::error(
            "winsta api library is not loaded properly. Cannot determine Client Address.");
        return {};
    }

    // The record starts zeroed, so no field is read uninitialised below, and std::free is the
    // deleter because the memory comes from calloc.
    const std::unique_ptr<WINSTATIONREMOTEADDRESS, decltype(&std::free)> record(
        static_cast<WINSTATIONREMOTEADDRESS*>(std::calloc(1, sizeof(WINSTATIONREMOTEADDRESS))),
        &std::free);
    if (record == nullptr) throw std::bad_alloc();
    ULONG returned = 0;
    if (!winsta->WinStationQueryInformationW(nullptr, kCurrentSession, WinStationRemoteAddress,
                                             record.get(), sizeof(WINSTATIONREMOTEADDRESS),
                                             &returned)) {
        nc::logging::error("Could not query remote address from WinStation");
        return {};
    }

    switch (record->sin_family) {
    case WINSTATION_AF_INET: {
        // The longest dotted IPv4 text has 15 characters and fits with its terminator. When
        // inet_ntop returns null, the break leads to the common error line after the switch.
        std::array<char, 22> text{};
        if (inet_ntop(AF_INET, record->ipv4, text.data(), text.size()) == nullptr) break;
        nc::logging::debug("RDP client connected from IPv4 ", text.data());
        return text.data();
    }
    case WINSTATION_AF_INET6: {
        // An IPv6 text needs at most 46 bytes with its terminator (INET6_ADDRSTRLEN), so this
        // buffer has room to spare.
        std::array<char, 65> text{};
        if (inet_ntop(AF_INET6, record->ipv6, text.data(), text.size()) == nullptr) break;
        nc::logging::debug("RDP client connected from IPv6 ", text.data());
        return text.data();
    }
    default:
        break;
    }
    nc::logging::error("Could not get RDP client's IP address");
    return {};
}

}  // namespace kestrov::rs
