#include "platform/module_thread.h"

#include <vector>

namespace {

std::atomic<std::size_t> threadsHoldingReferences{0};

// The counters the current thread hands back at its end. Its destructor runs among the thread's
// thread-local destructors, after the start function has returned and the thread object of the
// C++ library (module code) is destroyed.
class HandedOverReferences {
public:
    void add(std::atomic<std::int32_t>* counter)
    {
        if (counters_.empty()) threadsHoldingReferences.fetch_add(1);
        counters_.push_back(counter);
    }

    ~HandedOverReferences()
    {
        if (counters_.empty()) return;
        // Nothing of the module runs after this on this thread; the counter itself may be gone
        // the instant it reads 0, so it is touched once, by the decrement.
        for (std::atomic<std::int32_t>* counter : counters_) counter->fetch_sub(1);
        threadsHoldingReferences.fetch_sub(1);
    }

private:
    std::vector<std::atomic<std::int32_t>*> counters_;
};

thread_local HandedOverReferences handedOver;

}  // namespace

void ReleaseModuleReferenceAtThreadExit(std::atomic<std::int32_t>* counter) noexcept
{
    if (counter == nullptr) return;
    try {
        handedOver.add(counter);
    } catch (...) {
        // Out of memory: the reference stays held and the module stays loaded, which is safe.
    }
}

namespace qvsim {

std::size_t moduleThreadsRunning() noexcept { return threadsHoldingReferences.load(); }

}  // namespace qvsim
