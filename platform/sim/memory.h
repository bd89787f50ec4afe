// Test controls of what the simulated machine hands out to be given back: COM task memory
// (platform/ole32.h), local memory (LocalAlloc, platform/kernel32.h) and bitmaps
// (platform/wingdi.h). Every function is thread-safe. qvsim::reset() clears the fault reports;
// live blocks and bitmaps stay recorded, since their owners may still free them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// ---- COM task memory ----------------------------------------------------------------------------

// Number of CoTaskMemAlloc blocks not yet freed.
long long liveCoTaskMemBlocks();

// One live block: its address, its size as asked for, and its allocation number (allocations are
// numbered 1, 2, ... for the life of the process).
struct CoTaskMemBlock {
    const void* address = nullptr;
    std::size_t size = 0;
    std::uint64_t serial = 0;
};

// The live blocks allocated after allocation number `after` (0: all), oldest first.
std::vector<CoTaskMemBlock> liveCoTaskMemBlockList(std::uint64_t after = 0);

// The number of the latest allocation so far; a test notes it to find the blocks it leaves.
std::uint64_t coTaskMemSerial();

// A readable report of the live blocks allocated after `after`: "no live CoTaskMem blocks", or
// the count followed by one line per block ("#serial address (size bytes)").
std::string coTaskMemReport(std::uint64_t after = 0);

// A CoTaskMemFree that freed nothing.
enum class CoTaskMemFault {
    DoubleFree,      // the block had been freed already
    ForeignPointer,  // CoTaskMemAlloc never handed out this pointer
};

struct CoTaskMemFaultReport {
    CoTaskMemFault fault;
    const void* address = nullptr;
};

std::vector<CoTaskMemFaultReport> coTaskMemFaults();
void clearCoTaskMemFaults();

// What a fault was, as one line: "CoTaskMemFree(<address>) freed nothing: <why>".
std::string coTaskMemFaultText(const CoTaskMemFaultReport& fault);

// ---- Local memory -------------------------------------------------------------------------------

// Blocks of LocalAlloc (also those the stand-in's functions hand out) not yet freed.
std::size_t liveLocalMemoryBlocks();

// ---- Bitmaps ------------------------------------------------------------------------------------

// Bitmaps made by CreateBitmap and not yet deleted.
std::size_t liveBitmaps();

// ---- Global memory ------------------------------------------------------------------------------

// Blocks of global memory the stand-in hands out (the texts of the proxy settings,
// platform/sim/proxy_settings.h) and not yet released with GlobalFree. A reset keeps them: their
// holders still own them.
std::size_t liveGlobalMemoryBlocks();

}  // namespace qvsim
