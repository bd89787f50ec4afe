// The simulated LSA's state: the Negotiate package's id, open connections, the password rule,
// the record of calls, and the buffers handed out.
#include "platform/sim/lsa.h"

#include <mutex>
#include <set>

#include "platform/sim/lsa_state.h"

namespace qvsim::detail {
namespace {

struct LsaState {
    std::mutex mutex;  // guards everything below
    std::uint32_t negotiateId = kNegotiatePackageId;
    std::optional<LsaStringRecord> lastPackage;
    std::set<HANDLE> connections;
    std::uintptr_t nextConnection = 0x15A000;
    std::size_t minimumPasswordLength = 0;
    std::vector<LsaCall> calls;
};

// Built on the first call, so code in other files can use it without depending on the order of
// static initialisation.
LsaState& lsa()
{
    static LsaState state;
    return state;
}

// Connections and buffers stay across a reset: their holders still give them back.
const ResetHook resetLsa([] {
    LsaState& s = lsa();
    std::lock_guard lock(s.mutex);
    s.negotiateId = kNegotiatePackageId;
    s.lastPackage.reset();
    s.minimumPasswordLength = 0;
    s.calls.clear();
});

}  // namespace

HANDLE openLsaConnection()
{
    LsaState& s = lsa();
    std::lock_guard lock(s.mutex);
    // The counter is raised before use: the first handle is 0x15A010, the next 0x15A020. It never
    // goes back, not even on a reset, so the value of a closed handle does not come to name a
    // later connection.
    auto* handle = reinterpret_cast<HANDLE>(s.nextConnection += 0x10);
    s.connections.insert(handle);
    return handle;
}

bool isLsaConnection(HANDLE handle)
{
    LsaState& s = lsa();
    std::lock_guard lock(s.mutex);
    return s.connections.count(handle) != 0;
}

bool closeLsaConnection(HANDLE handle)
{
    LsaState& s = lsa();
    std::lock_guard lock(s.mutex);
    // erase gives the number of entries removed, so a second close of the same handle, or an
    // unknown one, returns false.
    return s.connections.erase(handle) != 0;
}

void recordPackageLookup(LsaStringRecord name)
{
    LsaState& s = lsa();
    std::lock_guard lock(s.mutex);
    s.lastPackage = std::move(name);
}

void recordLsaCall(LsaCall call)
{
    LsaState& s = lsa();
    std::lock_guard lock(s.mutex);
    // Calls stay in the order they were recorded, and the list grows until clearLsaCalls or a
    // reset empties it.
    s.calls.push_back(std::move(call));
}

std::size_t minimumPasswordLength()
{
    LsaState& s = lsa();
    std::lock_guard lock(s.mutex);
    return s.minimumPasswordLength;
}

// Kept apart from LsaState: its mutex does not cover the buffers, and resetLsa leaves them alone.
TrackedBlocks& lsaReturnBuffers()
{
    static TrackedBlocks buffers;
    return buffers;
}

}  // namespace qvsim::detail

namespace qvsim {

using detail::lsa;

void setNegotiatePackageId(std::uint32_t id)
{
    auto& s = lsa();
    std::lock_guard lock(s.mutex);
    s.negotiateId = id;
}

std::uint32_t negotiatePackageId()
{
    auto& s = lsa();
    std::lock_guard lock(s.mutex);
    return s.negotiateId;
}

std::optional<LsaStringRecord> lastLookedUpPackage()
{
    auto& s = lsa();
    std::lock_guard lock(s.mutex);
    return s.lastPackage;
}

std::size_t openLsaHandles()
{
    auto& s = lsa();
    std::lock_guard lock(s.mutex);
    return s.connections.size();
}

std::size_t liveLsaReturnBuffers() { return detail::lsaReturnBuffers().size(); }

void setMinimumPasswordLength(std::size_t units)
{
    auto& s = lsa();
    std::lock_guard lock(s.mutex);
    s.minimumPasswordLength = units;
}

// Hands back a copy made under the lock, so a test can walk it while other threads go on
// recording.
std::vector<LsaCall> lsaCalls()
{
    auto& s = lsa();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

void clearLsaCalls()
{
    auto& s = lsa();
    std::lock_guard lock(s.mutex);
    s.calls.clear();
}

}  // namespace qvsim
