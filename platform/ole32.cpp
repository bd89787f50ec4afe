// COM task memory: each block is recorded from CoTaskMemAlloc to CoTaskMemFree, and a free that
// matches no live block is reported instead of reaching the allocator.
#include "platform/ole32.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "platform/sim/memory.h"
#include "platform/sim/machine.h"
#include "platform/sim/machine_state.h"

namespace {

// The size is the one the caller asked for, so a request for 0 bytes is listed as 0 although one
// byte is really allocated.
struct LiveBlock {
    std::size_t size;
    std::uint64_t serial;
};

struct TaskMemory {
    std::mutex mutex;  // guards everything below
    std::unordered_map<const void*, LiveBlock> live;
    // Addresses freed and not handed out again since: freeing one of them is a double free.
    std::unordered_set<const void*> freed;
    std::vector<qvsim::CoTaskMemFaultReport> faults;
    // Counts the blocks handed out and is not reset, so a value read earlier stays usable as the
    // `after` mark of a later listing.
    std::uint64_t serial = 0;
};

TaskMemory& taskMemory()
{
    static TaskMemory memory;
    return memory;
}

// Only the fault list is cleared here. The live and freed records stay, because they must go on
// matching the memory callers still hold.
const qvsim::detail::ResetHook resetFaults([] { qvsim::clearCoTaskMemFaults(); });

}  // namespace

namespace qvsim {

long long liveCoTaskMemBlocks()
{
    auto& m = taskMemory();
    std::lock_guard lock(m.mutex);
    return static_cast<long long>(m.live.size());
}

// The comparison is strict: a mark of 5 lists blocks from serial 6 on, and 0 lists every live
// block, as the first serial is 1.
std::vector<CoTaskMemBlock> liveCoTaskMemBlockList(std::uint64_t after)
{
    std::vector<CoTaskMemBlock> blocks;
    {
        auto& m = taskMemory();
        std::lock_guard lock(m.mutex);
        for (const auto& [address, block] : m.live)
            if (block.serial > after) blocks.push_back({address, block.size, block.serial});
    }
    // The map has no useful order, so the copy is sorted by age. It is local, so this needs no
    // lock.
    std::sort(blocks.begin(), blocks.end(),
              [](const CoTaskMemBlock& a, const CoTaskMemBlock& b) { return a.serial < b.serial; });
    return blocks;
}

std::uint64_t coTaskMemSerial()
{
    auto& m = taskMemory();
    std::lock_guard lock(m.mutex);
    return m.serial;
}

std::string coTaskMemReport(std::uint64_t after)
{
    // The list call takes the mutex itself. Holding it here as well would deadlock, since
    // std::mutex is not recursive.
    const auto blocks = liveCoTaskMemBlockList(after);
    if (blocks.empty()) return "no live CoTaskMem blocks";
    std::ostringstream out;
    out << blocks.size() << " live CoTaskMem block" << (blocks.size() == 1 ? "" : "s") << ":";
    for (const auto& block : blocks)
        out << "\n  #" << block.serial << " " << block.address << " (" << block.size << " bytes)";
    return out.str();
}

std::vector<CoTaskMemFaultReport> coTaskMemFaults()
{
    auto& m = taskMemory();
    std::lock_guard lock(m.mutex);
    return m.faults;
}

void clearCoTaskMemFaults()
{
    auto& m = taskMemory();
    std::lock_guard lock(m.mutex);
    m.faults.clear();
}

std::string coTaskMemFaultText(const CoTaskMemFaultReport& fault)
{
    char address[32];
    std::snprintf(address, sizeof address, "%p", fault.address);
    return std::string("CoTaskMemFree(") + address + ") freed nothing: " +
           (fault.fault == CoTaskMemFault::DoubleFree
                ? "the block had been freed already"
                : "CoTaskMemAlloc never handed out this pointer");
}

}  // namespace qvsim

extern "C" {

LPVOID CoTaskMemAlloc(SIZE_T bytes)
{
    if (qvsim::takeFailure("CoTaskMemAlloc")) return nullptr;
    // malloc(0) may return null, which a caller would take for a failed allocation.
    void* memory = std::malloc(bytes != 0 ? bytes : 1);
    if (memory == nullptr) return nullptr;
    auto& m = taskMemory();
    std::lock_guard lock(m.mutex);
    // The allocator may reuse a freed address. Removing it here keeps an address from being both
    // live and freed.
    m.freed.erase(memory);
    m.live.emplace(memory, LiveBlock{bytes, ++m.serial});
    return memory;
}

void CoTaskMemFree(LPVOID memory)
{
    if (memory == nullptr) return;
    {
        auto& m = taskMemory();
        std::lock_guard lock(m.mutex);
        if (m.live.erase(memory) == 0) {
            const auto fault = m.freed.count(memory) != 0 ? qvsim::CoTaskMemFault::DoubleFree
                                                          : qvsim::CoTaskMemFault::ForeignPointer;
            m.faults.push_back({fault, memory});
            return;
        }
        m.freed.insert(memory);
    }
    // The record must be gone before the memory is. Otherwise another thread could get the same
    // address from malloc while the old entry still existed, and its emplace would be ignored.
    std::free(memory);
}
}
