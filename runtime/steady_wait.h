// Waiting against the machine's monotonic clock (QueryPerformanceCounter) instead of the real
// one, so that every time limit follows the clock that tests freeze and advance.
//
// A wait never blocks for longer than one poll interval of real time before it reads the clock
// again. While the clock runs with real time that changes nothing (the waits add up to the real
// duration); while a test holds the clock still, a waiter stays put however much real time
// passes, and it notices an advance of the clock within one poll interval.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/tile_lock_check.h"

namespace nc {

// The machine's monotonic clock as a std::chrono clock, in nanoseconds.
struct SteadyClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<SteadyClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

// The longest real time a wait blocks before it reads SteadyClock again.
inline constexpr std::chrono::milliseconds STEADY_WAIT_POLL_INTERVAL{10};

// `from` plus whole seconds; 0 or fewer seconds give `from`. The sum stops at the largest
// representable time instead of overflowing.
SteadyClock::time_point steadyDeadline(SteadyClock::time_point from, std::int64_t seconds) noexcept;

// The real time to block for when `remaining` is still to wait on SteadyClock: at most one poll
// interval, 0 when nothing remains.
std::chrono::nanoseconds realWaitSlice(SteadyClock::duration remaining) noexcept;

// The same for a wait until `deadline` at `now`; a difference too large to represent is simply
// more than one poll interval.
std::chrono::nanoseconds realWaitSlice(SteadyClock::time_point deadline,
                                       SteadyClock::time_point now) noexcept;

// Sleeps until SteadyClock has reached `deadline`, one poll interval of real time at most between
// two readings of the clock; a deadline already passed returns at once. No tile lock may be held
// across it, whatever the deadline.
void sleepUntil(SteadyClock::time_point deadline);

// With `lock` held, waits on `changed` until `ready()` holds or SteadyClock has reached
// `deadline`; returns what `ready()` gave last. `ready()` is tested under the lock before any
// wait, so a deadline already passed does not wait at all. A deadline still ahead is a wait that
// no tile lock may be held across, whether or not `ready()` already holds.
template <typename Ready>
bool waitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
               SteadyClock::time_point deadline, Ready ready)
{
#if QV_TILE_LOCK_CHECKS_ENABLED
    if (deadline > SteadyClock::now()) checkNoTileLockHeld("wait on the steady clock");
#endif
    while (!ready()) {
        const SteadyClock::time_point now = SteadyClock::now();
        if (now >= deadline) return false;
        changed.wait_for(lock, realWaitSlice(deadline, now));
    }
    return true;
}

}  // namespace nc
