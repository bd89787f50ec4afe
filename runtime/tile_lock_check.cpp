#include "runtime/tile_lock_check.h"

#if QV_TILE_LOCK_CHECKS_ENABLED

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

// The sanitizers' runtime prints a symbolized stack (function, file:line); a build without a
// sanitizer falls back to the C library's symbol names.
extern "C" {
void __sanitizer_print_stack_trace() __attribute__((weak));
}

namespace nc {
namespace {

// The tile locks this thread holds, by address, for the failure's report. Taking a lock books
// only these few words (about 0.1 microseconds under AddressSanitizer); recording a stack at each
// outermost hold would cost about 5 microseconds, some 0.3% of a tile program's time, for a report
// that rarely comes. Where each lock was taken is still in the report: the tile locks are held by
// guards of the frames that took them, which are on the stack that the report prints.
// Distinct tile locks recorded; a thread holds three at most (a layout lock, the fields lock, a
// field's guard), and any beyond these are still counted.
constexpr int kLocksRecorded = 16;
constexpr int kFramesPrinted = 48;

struct HeldLock {
    const void* mutex;
    int holds;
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

[[noreturn]] void reportAndAbort(const char* call)
{
    std::fprintf(stderr,
                 "\n==%d== %s while a tile lock is held: no tile lock may be held across a call "
                 "that can wait (runtime/tile_lock_check.h); this thread holds %d\n",
                 static_cast<int>(getpid()), call, held.holds);
    for (int i = 0; i < held.recorded; ++i)
        std::fprintf(stderr, "  tile lock %p (holds: %d)\n", held.locks[i].mutex,
                     held.locks[i].holds);
    std::fprintf(stderr,
                 "  the waiting call (%s), below the frames that took the locks above:\n", call);
    if (__sanitizer_print_stack_trace != nullptr) {
        __sanitizer_print_stack_trace();
    } else {
        void* frames[kFramesPrinted];
        backtrace_symbols_fd(frames, backtrace(frames, kFramesPrinted), STDERR_FILENO);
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
    held.locks[held.recorded++] = HeldLock{mutex, 1};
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
