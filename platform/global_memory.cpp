// Global memory blocks: the stand-in hands them out for texts that the caller releases with
// GlobalFree, and counts them until then.
#include <cstdlib>

#include "platform/kernel32.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/proxy_settings.h"
#include "platform/sim/proxy_settings_state.h"

namespace qvsim::detail {
namespace {

AddressSet& blocks()
{
    static AddressSet globalBlocks;
    return globalBlocks;
}

}  // namespace

void* allocateGlobalMemory(std::size_t bytes)
{
    void* block = std::calloc(1, bytes != 0 ? bytes : 1);
    if (block != nullptr) blocks().insert(block);
    return block;
}

}  // namespace qvsim::detail

namespace qvsim {

std::size_t liveGlobalMemoryBlocks() { return detail::blocks().size(); }

}  // namespace qvsim

extern "C" HGLOBAL GlobalFree(HGLOBAL memory)
{
    if (memory == nullptr) return nullptr;
    if (!qvsim::detail::blocks().erase(memory)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return memory;
    }
    std::free(memory);
    return nullptr;
}
