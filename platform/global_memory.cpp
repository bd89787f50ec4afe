// Global memory blocks: the stand-in hands them out for texts that the caller releases with
// GlobalFree, and counts them until then.
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/kernel32.h"
#include "platform/sim/proxy_settings.h"
#include "platform/sim/proxy_settings_state.h"

namespace qvsim::detail {
namespace {

struct GlobalBlocks {
    std::mutex mutex;  // guards live
    std::set<void*> live;
};

GlobalBlocks& blocks()
{
    static GlobalBlocks globalBlocks;
    return globalBlocks;
}

}  // namespace

void* allocateGlobalMemory(std::size_t bytes)
{
    void* block = std::calloc(1, bytes != 0 ? bytes : 1);
    if (block == nullptr) return nullptr;
    GlobalBlocks& all = blocks();
    std::lock_guard lock(all.mutex);
    all.live.insert(block);
    return block;
}

}  // namespace qvsim::detail

namespace qvsim {

std::size_t liveGlobalMemoryBlocks()
{
    auto& all = detail::blocks();
    std::lock_guard lock(all.mutex);
    return all.live.size();
}

}  // namespace qvsim

extern "C" HGLOBAL GlobalFree(HGLOBAL memory)
{
    if (memory == nullptr) return nullptr;
    auto& all = qvsim::detail::blocks();
    {
        std::lock_guard lock(all.mutex);
        if (all.live.erase(memory) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return memory;
        }
    }
    std::free(memory);
    return nullptr;
}
