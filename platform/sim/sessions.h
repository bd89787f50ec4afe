// Test controls of the simulated machine's session: the one session the module runs in, which
// GetSystemMetrics (platform/user32.h), WTSQuerySessionInformationW (platform/wtsapi32.h) and the
// "winsta" library's WinStationQueryInformationW (platform/winsta.h) report; the queries each was
// asked; and the WTS buffers not yet released.
//
// Initially (and after qvsim::reset()) the session is local and active, with no user, and has no
// client address (family 0). Failures are injected per function by its Windows name with
// qvsim::injectFailure (platform/sim/machine.h), e.g. qvsim::injectFailure(
// "WTSQuerySessionInformationW", ERROR_ACCESS_DENIED, 1, 1) fails the second query. Texts are
// UTF-8. Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

struct Session {
    bool remote = false;        // GetSystemMetrics(SM_REMOTESESSION) answers 1
    int connectState = 0;       // a WTS_CONNECTSTATE_CLASS: 0 WTSActive, 4 WTSDisconnected, ...
    std::string domain;         // WTSDomainName
    std::string userName;       // WTSUserName
    std::uint16_t clientFamily = 0;  // the Windows family of the client record: 2, 23 or any other
    // The client's address: dotted IPv4 for family 2, IPv6 text for family 23; for any other
    // family it must be empty (the record's address bytes stay zero).
    std::string clientAddress;
};

// Replaces the session; a client address that does not fit its family throws
// std::invalid_argument and changes nothing.
void setSession(const Session& session);
Session session();

// The information classes WTSQuerySessionInformationW was asked, in order (failed calls too).
std::vector<int> sessionQueries();
// How many of them asked `infoClass`.
std::size_t sessionQueryCount(int infoClass);

// One call of WinStationQueryInformationW as it was asked.
struct WinStationQuery {
    const void* server = nullptr;
    std::uint32_t sessionId = 0;
    std::uint32_t infoClass = 0;
    std::uint32_t length = 0;
};
std::vector<WinStationQuery> winStationQueries();

// Buffers of WTSQuerySessionInformationW not yet released with WTSFreeMemory. A reset keeps them:
// their holders still own them.
std::size_t liveWtsBuffers();

}  // namespace qvsim
