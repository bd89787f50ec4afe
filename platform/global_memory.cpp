// Global memory blocks: the stand-in hands them out for texts that the caller releases with
// GlobalFree, and counts them until then.
#include "platform/kernel32.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/memory.h"
#include "platform/sim/memory_state.h"

namespace qvsim::detail {
namespace {

TrackedBlocks& blocks()
{
    static TrackedBlocks globalBlocks;
    return globalBlocks;
}

}  // namespace

void* allocateGlobalMemory(std::size_t bytes) { return blocks().allocate(bytes, true); }

}  // namespace qvsim::detail

namespace qvsim {

std::size_t liveGlobalMemoryBlocks() { return detail::blocks().size(); }

}  // namespace qvsim

extern "C" HGLOBAL GlobalFree(HGLOBAL memory)
{
    if (memory == nullptr) return nullptr;
    if (!qvsim::detail::blocks().release(memory)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    return nullptr;
}
