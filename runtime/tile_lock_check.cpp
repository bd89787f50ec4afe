#include "runtime/tile_lock_check.h"

#if QV_TILE_LOCK_CHECKS_ENABLED

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

// The sanitizers' runtime prints a symbolized stack (function, file:line) cheaply; a build without
// a sanitizer falls back to the C library's symbol names.
extern "C" {
void __sanitizer_print_stack_trace() __attribute__((weak));
void __sanitizer_symbolize_pc(void* pc, const char* format, char* out, std::size_t size)
    __attribute__((weak));
}

namespace nc {
namespace {

// Where a tile lock held by this thread was first taken (its outermost hold).
constexpr int kFramesKept = 24;
// Distinct tile locks with a recorded place; a thread holds three at most (a layout lock, the
// fields lock, a field's guard), and any beyond these are still counted.
constexpr int kLocksRecorded = 16;

struct HeldLock {
    const void* mutex;
    int holds;
    // frames[firstFrame] is the caller of CountedMutex::lock (a lock guard, or the code itself).
    int firstFrame;
    int frameCount;
    void* frames[kFramesKept];
};

// Plain data only: a thread-local object with a destructor would keep a module loaded with
// dlopen from being unloaded while the thread lives.
struct HeldLocks {
    int holds;
    int recorded;
    HeldLock locks[kLocksRecorded];
};

thread_local HeldLocks held{};

std::atomic<TileLockFailureHandler> failureHandler{nullptr};

HeldLock* recordOf(const void* mutex) noexcept
{
    for (int i = 0; i < held.recorded; ++i)
        if (held.locks[i].mutex == mutex) return &held.locks[i];
    return nullptr;
}

void printFrames(void* const* frames, int count)
{
    if (__sanitizer_symbolize_pc == nullptr) {
        backtrace_symbols_fd(frames, count, STDERR_FILENO);
        return;
    }
    for (int i = 0; i < count; ++i) {
        char line[512];
        // A return address: the call is the instruction before it.
        __sanitizer_symbolize_pc(static_cast<char*>(frames[i]) - 1, "%p %F %L", line, sizeof line);
        std::fprintf(stderr, "    #%d %s\n", i, line);
    }
}

[[noreturn]] void reportAndAbort(const char* call)
{
    std::fprintf(stderr,
                 "\n==%d== %s while a tile lock is held: no tile lock may be held across a call "
                 "that can wait (runtime/tile_lock_check.h); this thread holds %d\n",
                 static_cast<int>(getpid()), call, held.holds);
    for (int i = 0; i < held.recorded; ++i) {
        std::fprintf(stderr, "  tile lock %p (holds: %d), first taken at:\n",
                     held.locks[i].mutex, held.locks[i].holds);
        const HeldLock& lock = held.locks[i];
        printFrames(lock.frames + lock.firstFrame, lock.frameCount - lock.firstFrame);
    }
    std::fprintf(stderr, "  the waiting call (%s):\n", call);
    if (__sanitizer_print_stack_trace != nullptr) {
        __sanitizer_print_stack_trace();
    } else {
        void* frames[kFramesKept];
        backtrace_symbols_fd(frames, backtrace(frames, kFramesKept), STDERR_FILENO);
    }
    std::fflush(stderr);
    std::abort();
}

}  // namespace

namespace tile_lock_detail {

void taken(const void* mutex) noexcept
{
    ++held.holds;
    if (HeldLock* record = recordOf(mutex)) {
        ++record->holds;
        return;
    }
    if (held.recorded == kLocksRecorded) return;
    HeldLock& record = held.locks[held.recorded++];
    record.mutex = mutex;
    record.holds = 1;
    record.frameCount = backtrace(record.frames, kFramesKept);
    // The report starts above the frame this returns into (CountedMutex::lock or try_lock), or
    // with the whole stack when that frame is not found.
    void* const intoLock = __builtin_return_address(0);
    record.firstFrame = 0;
    for (int i = 0; i < record.frameCount; ++i) {
        if (record.frames[i] == intoLock) {
            record.firstFrame = i + 1;
            break;
        }
    }
}

void released(const void* mutex) noexcept
{
    if (held.holds > 0) --held.holds;
    HeldLock* record = recordOf(mutex);
    if (record == nullptr || --record->holds > 0) return;
    // Keeps the others in the order they were taken.
    HeldLock* const end = held.locks + held.recorded;
    for (HeldLock* next = record + 1; next != end; ++record, ++next) *record = *next;
    --held.recorded;
}

}  // namespace tile_lock_detail

int tileLockHoldsOnThisThread() noexcept { return held.holds; }

void checkNoTileLockHeld(const char* call) noexcept
{
    if (held.holds == 0) return;
    if (const TileLockFailureHandler handler = failureHandler.load()) {
        handler(call);
        return;
    }
    reportAndAbort(call);
}

TileLockFailureHandler setTileLockFailureHandler(TileLockFailureHandler handler) noexcept
{
    return failureHandler.exchange(handler);
}

}  // namespace nc

#endif
