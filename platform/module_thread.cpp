#include "platform/module_thread.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/sim/machine_state.h"

namespace {

// Counts taken for threads and not yet handed back: each thread's from before it exists until
// it has ended.
std::atomic<std::size_t> threadsHoldingReferences{0};

// The test's hold on new threads.
struct StartHold {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    std::size_t waiting = 0;
};

StartHold& startHold()
{
    static StartHold hold;
    return hold;
}

void waitWhileStartsHeld()
{
    StartHold& hold = startHold();
    std::unique_lock lock(hold.mutex);
    if (!hold.held) return;
    ++hold.waiting;
    hold.released.wait(lock, [&] { return !hold.held; });
    --hold.waiting;
}

// The counters the current thread hands back at its end. Its destructor runs among the thread's
// thread-local destructors, after the start function has returned and the thread object of the
// C++ library (module code) is destroyed.
class HandedOverReferences {
public:
    void add(std::atomic<std::int32_t>* counter) { counters_.push_back(counter); }

    ~HandedOverReferences()
    {
        // Nothing of the module runs after this on this thread; the counter itself may be gone
        // the instant it reads 0, so it is touched once, by the decrement.
        for (std::atomic<std::int32_t>* counter : counters_) {
            counter->fetch_sub(1);
            threadsHoldingReferences.fetch_sub(1);
        }
    }

private:
    std::vector<std::atomic<std::int32_t>*> counters_;
};

thread_local HandedOverReferences handedOver;

// A machine made anew holds no thread back.
const qvsim::detail::ResetHook releaseStarts([] { qvsim::releaseModuleThreadStarts(); });

}  // namespace

void AddModuleReferenceForThread(std::atomic<std::int32_t>* counter) noexcept
{
    if (counter == nullptr) return;
    counter->fetch_add(1);
    threadsHoldingReferences.fetch_add(1);
}

void ReleaseModuleReferenceOfUnstartedThread(std::atomic<std::int32_t>* counter) noexcept
{
    if (counter == nullptr) return;
    threadsHoldingReferences.fetch_sub(1);
    counter->fetch_sub(1);
}

void ReleaseModuleReferenceAtThreadExit(std::atomic<std::int32_t>* counter) noexcept
{
    if (counter == nullptr) return;
    try {
        waitWhileStartsHeld();
        handedOver.add(counter);
    } catch (...) {
        // Out of memory: the count stays held and the module stays loaded, which is safe.
    }
}

namespace qvsim {

std::size_t moduleThreadsRunning() noexcept { return threadsHoldingReferences.load(); }

void holdModuleThreadStarts()
{
    StartHold& hold = startHold();
    const std::lock_guard lock(hold.mutex);
    hold.held = true;
}

void releaseModuleThreadStarts()
{
    StartHold& hold = startHold();
    {
        const std::lock_guard lock(hold.mutex);
        hold.held = false;
    }
    hold.released.notify_all();
}

std::size_t heldModuleThreadStarts()
{
    StartHold& hold = startHold();
    const std::lock_guard lock(hold.mutex);
    return hold.waiting;
}

}  // namespace qvsim
