// The replaced allocation functions and the scan of freed blocks (see freed_block_scan.h). Nothing
// here allocates through operator new while a block is looked at: the watched strings, the findings
// and the counters live in fixed storage, and the scan flag is per thread.
#include "tests/idp/freed_block_scan.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

constexpr std::size_t kMaxNeedles = 8;
constexpr std::size_t kMaxNeedleBytes = 256;
// Bounds only what is stored. Findings past the 64th are still counted in findingCount, so
// findings() has to clamp that count before it copies.
constexpr std::size_t kMaxFindings = 64;
// Room for the size in front of every block, keeping malloc's alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// Plain arrays and counters only, so filling it in from operator delete needs no allocation. A
// needle is stored without a terminator and is valid only together with its entry in needleSizes.
struct ScanState {
    char needles[kMaxNeedles][kMaxNeedleBytes];
    std::size_t needleSizes[kMaxNeedles];
    std::size_t needleCount;
    qvtest::FreedBlockScan::Finding findings[kMaxFindings];
    std::size_t findingCount;
    std::size_t blocksScanned;
    bool printStacks;
};

ScanState state;
// Both flags are constant-initialised, so an operator delete that runs before main finds them
// false. scanOpen covers the whole process and is a plain bool: scans must not be opened or closed
// on two threads at once.
thread_local bool scanningThisThread = false;
bool scanOpen = false;

// Called by release() while the block's bytes are still intact. A needle is reported at most once
// for each block, however often it occurs there, but two different needles in one block give two
// findings.
void inspect(const void* block, std::size_t size) noexcept
{
    ++state.blocksScanned;
    for (std::size_t i = 0; i < state.needleCount; ++i) {
        if (memmem(block, size, state.needles[i], state.needleSizes[i]) == nullptr) continue;
        if (state.findingCount < kMaxFindings) state.findings[state.findingCount] = {i, size};
        ++state.findingCount;
#if defined(__SANITIZE_ADDRESS__)
        // Where the block was freed from, for whoever reads the failure.
        if (state.printStacks) {
            // Printing the trace may itself free memory through operator delete. With the flag
            // down such a block goes straight to free() instead of re-entering inspect() in the
            // middle of this loop.
            scanningThisThread = false;
            __sanitizer_print_stack_trace();
            scanningThisThread = true;
        }
#endif
    }
}

// allocate() and release() must get the same result here, since release() finds the start of the
// malloc block by subtracting it. A delete with another alignment than its new would hand free() a
// wrong pointer.
std::size_t headerFor(std::size_t alignment) noexcept
{
    return alignment > kHeader ? alignment : kHeader;
}

// Returns a block that lies one header past the start of the underlying allocation, or null on
// failure. For size 100 and alignment 64 the header is 64, the total (100 + 64 + 63) / 64 * 64 =
// 192, and the block starts at base + 64, so it keeps the alignment.
void* allocate(std::size_t size, std::size_t alignment) noexcept
{
    const std::size_t header = headerFor(alignment);
    // Keeps size + header + header - 1 below from wrapping around, which would yield a block far
    // smaller than asked for.
    if (size > SIZE_MAX - 2 * header) return nullptr;
    void* base = nullptr;
    if (header == kHeader) {
        base = std::malloc(size + header);
    } else {
        // aligned_alloc takes a multiple of the alignment only.
        const std::size_t total = (size + header + header - 1) / header * header;
        base = std::aligned_alloc(header, total);
    }
    if (base == nullptr) return nullptr;
    auto* block = static_cast<unsigned char*>(base) + header;
    // The size sits in the last bytes of the header, directly before the block, where release()
    // can read it without knowing the alignment.
    std::memcpy(block - sizeof(std::size_t), &size, sizeof(std::size_t));
    return block;
}

// A new-handler may free some memory and return, so the allocation is tried again after each call.
// The loop ends with a block, with an exception from the handler, or with bad_alloc once no
// handler is installed.
void* allocateOrThrow(std::size_t size, std::size_t alignment)
{
    for (;;) {
        if (void* block = allocate(size, alignment)) return block;
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void release(void* block, std::size_t alignment) noexcept
{
    if (block == nullptr) return;
    auto* bytes = static_cast<unsigned char*>(block);
    std::size_t size = 0;
    std::memcpy(&size, bytes - sizeof(std::size_t), sizeof(std::size_t));
    // Must come before free(), after which the bytes may no longer be read.
    if (scanningThisThread) inspect(block, size);
    std::free(bytes - headerFor(alignment));
}

std::size_t alignmentOf(std::align_val_t alignment)
{
    return static_cast<std::size_t>(alignment);
}

}  // namespace

// ---- The replaced allocation functions ----------------------------------------------------------

void* operator new(std::size_t size) { return allocateOrThrow(size, kHeader); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, kHeader); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size, kHeader);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size, kHeader);
}
void* operator new(std::size_t size, std::align_val_t alignment)
{
    return allocateOrThrow(size, alignmentOf(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment)
{
    return allocateOrThrow(size, alignmentOf(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocate(size, alignmentOf(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return allocate(size, alignmentOf(alignment));
}

void operator delete(void* block) noexcept { release(block, kHeader); }
void operator delete[](void* block) noexcept { release(block, kHeader); }
// The size passed by the compiler is ignored in the sized forms; the one in the header is used, so
// sized and unsized deletes scan the same range.
void operator delete(void* block, std::size_t) noexcept { release(block, kHeader); }
void operator delete[](void* block, std::size_t) noexcept { release(block, kHeader); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block, kHeader); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block, kHeader); }
void operator delete(void* block, std::align_val_t alignment) noexcept
{
    release(block, alignmentOf(alignment));
}
void operator delete[](void* block, std::align_val_t alignment) noexcept
{
    release(block, alignmentOf(alignment));
}
void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept
{
    release(block, alignmentOf(alignment));
}
void operator delete[](void* block, std::size_t, std::align_val_t alignment) noexcept
{
    release(block, alignmentOf(alignment));
}
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    release(block, alignmentOf(alignment));
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    release(block, alignmentOf(alignment));
}

// ---- The scan -----------------------------------------------------------------------------------

namespace qvtest {

FreedBlockScan::FreedBlockScan(const std::vector<std::string>& needles, bool printStacks)
{
    // Checked before the state is reset, so a refused second scan leaves the first one open with
    // its findings.
    if (scanOpen) throw std::logic_error("FreedBlockScan: a scan is already open");
    if (needles.size() > kMaxNeedles) throw std::invalid_argument("FreedBlockScan: too many");
    state = ScanState{};
    state.printStacks = printStacks;
    for (const std::string& needle : needles) {
        // An empty needle would match in every block, and a longer one would overrun its fixed
        // slot. Throwing here leaves the scan closed, as both flags are set only after all needles
        // are copied.
        if (needle.empty() || needle.size() > kMaxNeedleBytes)
            throw std::invalid_argument("FreedBlockScan: a watched string of that size");
        std::memcpy(state.needles[state.needleCount], needle.data(), needle.size());
        state.needleSizes[state.needleCount++] = needle.size();
    }
    scanOpen = true;
    scanningThisThread = true;
}

FreedBlockScan::~FreedBlockScan() { close(); }

// Call it on the thread that opened the scan, because the flag it lowers belongs to the calling
// thread. A second call does nothing, and the counters are left alone for reading afterwards.
void FreedBlockScan::close()
{
    if (!scanOpen) return;
    scanningThisThread = false;
    scanOpen = false;
}

std::vector<FreedBlockScan::Finding> FreedBlockScan::findings() const
{
    const std::size_t kept = state.findingCount < kMaxFindings ? state.findingCount : kMaxFindings;
    return std::vector<Finding>(state.findings, state.findings + kept);
}

std::size_t FreedBlockScan::blocksScanned() const { return state.blocksScanned; }

// Puts a zero byte after each character: "ab" becomes 61 00 62 00. That is UTF-16LE for ASCII
// input only.
std::string utf16Bytes(const std::string& ascii)
{
    std::string bytes;
    for (const char c : ascii) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return bytes;
}

}  // namespace qvtest
