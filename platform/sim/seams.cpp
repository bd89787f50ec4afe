// The module's seams: their counts and holds.
#include "platform/sim/seams.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

#include "platform/sim/machine_state.h"

namespace qvsim {
namespace {

// Keeps one record per seam name in a table behind a single mutex and condition variable. A thread
// that announces a seam raises its count and, while the hold still takes arrivals, sleeps until
// the record's holdNumber moves on; test threads arm a hold, sleep until a condition on the same
// record is true, then release it. Held threads and test threads share the one condition variable,
// so wake-ups use notify_all and each sleeper checks its own condition again. Records are never
// erased, so a reference kept across a wait stays valid.
struct SeamRecord {
    std::size_t reached = 0;
    std::size_t waiting = 0;     // threads waiting in the hold now
    std::size_t toHold = 0;      // arrivals the hold still takes
    std::uint64_t holdNumber = 0;  // moves on with every release: a waiter of an older hold goes
};

struct SeamTable {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::map<std::string, SeamRecord, std::less<>> byName;
};

SeamTable& seamTable()
{
    static SeamTable state;
    return state;
}

void releaseLocked(SeamRecord& seam)
{
    seam.toHold = 0;
    ++seam.holdNumber;
}

const detail::ResetHook resetSeamTable([] {
    SeamTable& s = seamTable();
    {
        const std::lock_guard lock(s.mutex);
        for (auto& [name, seam] : s.byName) {
            releaseLocked(seam);
            // The waiting count is left alone: each woken thread takes itself off it, and zeroing
            // it here would make that decrement wrap around.
            seam.reached = 0;
        }
    }
    s.changed.notify_all();
});

}  // namespace

void seamReached(const char* name) noexcept
{
    try {
        SeamTable& s = seamTable();
        std::unique_lock lock(s.mutex);
        SeamRecord& seam = s.byName[name];
        ++seam.reached;
        if (seam.toHold > 0) {
            // kEveryArrival is a marker and is not counted down. A hold of 2 goes to 1, then 0,
            // and the third thread passes.
            if (seam.toHold != kEveryArrival) --seam.toHold;
            // Remembered under the lock, so a release followed at once by a new holdSeam still
            // frees this thread: the numbers differ although toHold is positive again.
            const std::uint64_t hold = seam.holdNumber;
            ++seam.waiting;
            s.changed.notify_all();
            s.changed.wait(lock, [&] { return seam.holdNumber != hold; });
            --seam.waiting;
        }
        s.changed.notify_all();
    } catch (...) {
        // A seam never changes what the module does.
    }
}

std::size_t seamCount(const std::string& name)
{
    SeamTable& s = seamTable();
    const std::lock_guard lock(s.mutex);
    const auto found = s.byName.find(name);
    return found != s.byName.end() ? found->second.reached : 0;
}

void holdSeam(const std::string& name, std::size_t arrivals)
{
    SeamTable& s = seamTable();
    const std::lock_guard lock(s.mutex);
    // Replaces what an earlier hold had left instead of adding to it; threads already waiting
    // stay, since holdNumber does not move.
    s.byName[name].toHold = arrivals;
}

void releaseSeam(const std::string& name)
{
    SeamTable& s = seamTable();
    {
        const std::lock_guard lock(s.mutex);
        releaseLocked(s.byName[name]);
    }
    s.changed.notify_all();
}

namespace {

// Waits until `done` holds of seam `name`'s record, at most `timeout`.
template <typename Done>
bool waitForSeam(const std::string& name, std::chrono::milliseconds timeout, Done done)
{
    SeamTable& s = seamTable();
    std::unique_lock lock(s.mutex);
    SeamRecord& seam = s.byName[name];
    return s.changed.wait_for(lock, timeout, [&] { return done(seam); });
}

}  // namespace

bool waitUntilSeamHeld(const std::string& name, std::size_t threads,
                       std::chrono::milliseconds timeout)
{
    return waitForSeam(name, timeout,
                       [&](const SeamRecord& seam) { return seam.waiting >= threads; });
}

bool waitUntilSeamReached(const std::string& name, std::size_t count,
                          std::chrono::milliseconds timeout)
{
    return waitForSeam(name, timeout,
                       [&](const SeamRecord& seam) { return seam.reached >= count; });
}

std::string heldSeam()
{
    SeamTable& s = seamTable();
    const std::lock_guard lock(s.mutex);
    for (const auto& [name, seam] : s.byName)
        if (seam.waiting > 0) return name;
    return {};
}

}  // namespace qvsim
