// The simulated machine's one session, the queries asked of it, and the record of its client's
// address that the "winsta" library hands out.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/sessions.h"
#include "platform/sim/sessions_state.h"

namespace qvsim::detail {
namespace {

// Stores the simulated session and answers questions about it, noting what was asked so that tests
// can check it. setSession turns the client address into a binary record and stores both together;
// queryWinStationInformation later copies that record to the caller. One mutex guards the session,
// the record and both query lists. The buffers handed out are tracked apart from this state.
struct SessionState {
    std::mutex mutex;  // guards everything below
    Session session;
    WINSTATIONREMOTEADDRESS clientRecord{};  // the record class 29 answers, made by setSession
    std::vector<int> queries;
    std::vector<WinStationQuery> winStationQueries;

    // Clears member by member, since the mutex cannot be assigned and is held by the caller
    // meanwhile.
    void reset()
    {
        session = Session{};
        clientRecord = WINSTATIONREMOTEADDRESS{};
        queries.clear();
        winStationQueries.clear();
    }
};

SessionState& state()
{
    static SessionState sessions;
    return sessions;
}

// WTS buffers handed out and not yet released; a reset keeps them.
TrackedBlocks& wtsBuffers()
{
    static TrackedBlocks buffers;
    return buffers;
}

const ResetHook resetSessions([] {
    SessionState& sessions = state();
    std::lock_guard lock(sessions.mutex);
    sessions.reset();
});

// The client record of `session`; throws std::invalid_argument for an address that does not
// fit its family.
WINSTATIONREMOTEADDRESS clientRecordOf(const Session& session)
{
    // Starts zeroed, so the address bytes that the family does not use stay 0.
    WINSTATIONREMOTEADDRESS record{};
    record.sin_family = session.clientFamily;
    const auto refuse = [&] {
        throw std::invalid_argument("qvsim: \"" + session.clientAddress +
                                    "\" is no client address of family " +
                                    std::to_string(session.clientFamily));
    };
    switch (session.clientFamily) {
    case WINSTATION_AF_INET:
        if (inet_pton(AF_INET, session.clientAddress.c_str(), record.ipv4) != 1) refuse();
        break;
    case WINSTATION_AF_INET6:
        if (inet_pton(AF_INET6, session.clientAddress.c_str(), record.ipv6) != 1) refuse();
        break;
    default:
        // Any other family has no address form here, so only an empty text fits it.
        if (!session.clientAddress.empty()) refuse();
        break;
    }
    return record;
}

}  // namespace

Session currentSession()
{
    SessionState& sessions = state();
    std::lock_guard lock(sessions.mutex);
    return sessions.session;
}

void recordSessionQuery(int infoClass)
{
    SessionState& sessions = state();
    std::lock_guard lock(sessions.mutex);
    sessions.queries.push_back(infoClass);
}

void* allocateWtsBuffer(std::size_t bytes) { return wtsBuffers().allocate(bytes, true); }

bool releaseWtsBuffer(void* buffer) { return wtsBuffers().release(buffer); }

BOOLEAN queryWinStationInformation(HANDLE server, ULONG sessionId, ULONG infoClass,
                                   PVOID information, ULONG length, PULONG returnLength)
{
    SessionState& sessions = state();
    WINSTATIONREMOTEADDRESS record{};
    {
        std::lock_guard lock(sessions.mutex);
        // Noted before any check, so that refused and failed calls show up too. The record is
        // copied under the same lock, which is then released before the checks run.
        sessions.winStationQueries.push_back({server, sessionId, infoClass, length});
        record = sessions.clientRecord;
    }
    if (failedByTest("WinStationQueryInformationW")) return FALSE;
    // Comes before the length check: a null buffer of length 0 gives ERROR_INVALID_PARAMETER, not
    // ERROR_INSUFFICIENT_BUFFER.
    if (server != nullptr || sessionId != 0xFFFFFFFF || infoClass != WinStationRemoteAddress ||
        information == nullptr)
        return static_cast<BOOLEAN>(fail(ERROR_INVALID_PARAMETER));
    // A short buffer gets nothing written, and `returnLength` stays untouched; a longer one is
    // filled only up to the record's size.
    if (length < sizeof(record)) return static_cast<BOOLEAN>(fail(ERROR_INSUFFICIENT_BUFFER));
    std::memcpy(information, &record, sizeof(record));
    if (returnLength != nullptr) *returnLength = sizeof(record);
    return TRUE;
}

}  // namespace qvsim::detail

namespace qvsim {

using detail::state;

void setSession(const Session& session)
{
    // Converted before the lock and before any change, so an address that throws leaves the former
    // session and its record in place.
    const WINSTATIONREMOTEADDRESS record = detail::clientRecordOf(session);
    auto& sessions = state();
    std::lock_guard lock(sessions.mutex);
    sessions.session = session;
    sessions.clientRecord = record;
}

Session session() { return detail::currentSession(); }

std::vector<int> sessionQueries()
{
    auto& sessions = state();
    std::lock_guard lock(sessions.mutex);
    return sessions.queries;
}

std::size_t sessionQueryCount(int infoClass)
{
    std::size_t count = 0;
    // Counts in a copy. sessionQueries takes the mutex itself, so holding it here as well would
    // deadlock. Calls to queryWinStationInformation are in the other list and do not count.
    for (const int asked : sessionQueries())
        if (asked == infoClass) ++count;
    return count;
}

std::vector<WinStationQuery> winStationQueries()
{
    auto& sessions = state();
    std::lock_guard lock(sessions.mutex);
    return sessions.winStationQueries;
}

std::size_t liveWtsBuffers() { return detail::wtsBuffers().size(); }

}  // namespace qvsim
