// The record of the account and name-translation calls, and their holds.
#include "platform/sim/calls.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/sim/machine_state.h"

namespace qvsim::detail {
namespace {

// Keeps, per function name, how many calls began and ended, what each was asked, and a hold that
// parks callers. A RecordedCall counts and records itself on construction, waits there while its
// function is held, and counts as ended on destruction; waitWhileHeld only waits. Tests set and
// lift holds and read the counts from other threads. All of it shares one mutex and one condition
// variable.
struct FunctionCalls {
    std::size_t begun = 0;
    std::size_t ended = 0;
    std::size_t waiting = 0;  // calls waiting in the hold now
    bool held = false;
    std::vector<NameCall> record;
};

struct Calls {
    std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::map<std::string, FunctionCalls, std::less<>> byFunction;
};

Calls& calls()
{
    static Calls state;
    return state;
}

// Held calls go on; the counts of calls still under way stay, so that they end cleanly.
const ResetHook resetCalls([] {
    Calls& c = calls();
    {
        std::lock_guard lock(c.mutex);
        // Entries are kept, not erased, because a waiting call still holds a reference to its
        // entry while the lock is released.
        for (auto& [name, function] : c.byFunction) {
            function.held = false;
            function.record.clear();
            // With 5 begun and 3 ended, this leaves 2 and 0; the two destructors still to run then
            // bring ended to 2. The waiting count is left to the woken calls, which each take
            // themselves off it.
            function.begun -= function.ended;
            function.ended = 0;
        }
    }
    c.changed.notify_all();
});

}  // namespace

namespace {

// Call with the lock held: waits while `function` is held, counted among the waiting calls.
void waitWhileHeldLocked(Calls& c, std::unique_lock<std::mutex>& lock, FunctionCalls& function)
{
    if (!function.held) return;
    ++function.waiting;
    // Wakes a test blocked in waitUntilHeld, which shares this condition variable and checks the
    // waiting count.
    c.changed.notify_all();
    // The wait gives up the lock, so other calls and releaseCalls can proceed. A function held
    // again before this thread wakes keeps it waiting.
    c.changed.wait(lock, [&] { return !function.held; });
    --function.waiting;
}

}  // namespace

void waitWhileHeld(const std::string& function)
{
    Calls& c = calls();
    std::unique_lock lock(c.mutex);
    waitWhileHeldLocked(c, lock, c.byFunction[function]);
}

RecordedCall::RecordedCall(NameCall call) : function_(call.function)
{
    Calls& c = calls();
    std::unique_lock lock(c.mutex);
    FunctionCalls& function = c.byFunction[function_];
    ++function.begun;
    // The name was copied into function_ beforehand, so moving the call away is harmless.
    function.record.push_back(std::move(call));
    waitWhileHeldLocked(c, lock, function);
}

RecordedCall::~RecordedCall()
{
    Calls& c = calls();
    {
        std::lock_guard lock(c.mutex);
        ++c.byFunction[function_].ended;
    }
    c.changed.notify_all();
}

}  // namespace qvsim::detail

namespace qvsim {

using detail::calls;

std::size_t callCount(const std::string& function)
{
    auto& c = calls();
    std::lock_guard lock(c.mutex);
    const auto it = c.byFunction.find(function);
    return it == c.byFunction.end() ? 0 : it->second.begun;
}

std::size_t endedCalls(const std::string& function)
{
    auto& c = calls();
    std::lock_guard lock(c.mutex);
    const auto it = c.byFunction.find(function);
    return it == c.byFunction.end() ? 0 : it->second.ended;
}

std::vector<NameCall> nameCalls(const std::string& function)
{
    auto& c = calls();
    std::lock_guard lock(c.mutex);
    const auto it = c.byFunction.find(function);
    return it == c.byFunction.end() ? std::vector<NameCall>{} : it->second.record;
}

void holdCalls(const std::string& function)
{
    auto& c = calls();
    std::lock_guard lock(c.mutex);
    c.byFunction[function].held = true;
}

void releaseCalls(const std::string& function)
{
    auto& c = calls();
    {
        std::lock_guard lock(c.mutex);
        c.byFunction[function].held = false;
    }
    c.changed.notify_all();
}

bool waitUntilHeld(const std::string& function, std::size_t count, std::chrono::milliseconds timeout)
{
    auto& c = calls();
    std::unique_lock lock(c.mutex);
    // A name not called yet gets an empty entry here, and a count of 0 succeeds at once.
    return c.changed.wait_for(lock, timeout,
                              [&] { return c.byFunction[function].waiting >= count; });
}

}  // namespace qvsim
