// Internal to the stand-in: memory blocks that its functions hand out to their callers
// (counted in platform/sim/memory.h).
#pragma once

#include <cstddef>

namespace qvsim::detail {

// A zero-filled block that GlobalFree releases, counted until then; null when out of memory.
void* allocateGlobalMemory(std::size_t bytes);

}  // namespace qvsim::detail
