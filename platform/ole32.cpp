#include "platform/ole32.h"

#include <cstdlib>

#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"

namespace {

std::atomic<long long> liveBlocks{0};

}  // namespace

namespace qvsim {

long long liveCoTaskMemBlocks() { return liveBlocks.load(); }

}  // namespace qvsim

extern "C" {

LPVOID CoTaskMemAlloc(SIZE_T bytes)
{
    if (qvsim::takeFailure("CoTaskMemAlloc")) return nullptr;
    void* memory = std::malloc(bytes != 0 ? bytes : 1);
    if (memory != nullptr) ++liveBlocks;
    return memory;
}

void CoTaskMemFree(LPVOID memory)
{
    if (memory == nullptr) return;
    --liveBlocks;
    std::free(memory);
}
}
