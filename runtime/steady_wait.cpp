/*
 * Turns deadlines on the monotonic clock into short blocks of real time. steadyDeadline makes the
 * deadline, realWaitSlice cuts what remains to one slice, and the waiting loops read the clock
 * again after each slice. Extreme values saturate, so a huge limit acts as a very distant deadline
 * instead of wrapping into the past.
 */
#include "runtime/steady_wait.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "runtime/scope_trace.h"

namespace nc {

SteadyClock::time_point SteadyClock::now() noexcept
{
    return time_point(duration(logging::steadyNanoseconds()));
}

SteadyClock::time_point steadyDeadline(SteadyClock::time_point from, std::int64_t seconds) noexcept
{
    if (seconds <= 0) return from;
    constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    const std::int64_t start = from.time_since_epoch().count();
    // Both checks keep the arithmetic inside the 64-bit range.
    if (seconds > largest / nanosecondsPerSecond) return SteadyClock::time_point::max();
    const std::int64_t delay = seconds * nanosecondsPerSecond;
    // `delay` is positive here, so the subtraction cannot overflow, whereas testing start + delay
    // could.
    if (start > largest - delay) return SteadyClock::time_point::max();
    return from + SteadyClock::duration(delay);
}

std::chrono::nanoseconds realWaitSlice(SteadyClock::duration remaining) noexcept
{
    const std::chrono::nanoseconds poll = STEADY_WAIT_POLL_INTERVAL;
    // With 25 ms left the slice is 10 ms, with 3 ms left it is 3 ms, and a passed deadline gives
    // 0.
    return std::clamp(std::chrono::nanoseconds(remaining.count()), std::chrono::nanoseconds(0),
                      poll);
}

std::chrono::nanoseconds realWaitSlice(SteadyClock::time_point deadline,
                                       SteadyClock::time_point now) noexcept
{
    std::int64_t remaining = 0;
    // Overflow needs operands of opposite sign, such as time_point::max() against a negative
    // `now`; comparing the two then still tells which is later.
    if (__builtin_sub_overflow(deadline.time_since_epoch().count(), now.time_since_epoch().count(),
                               &remaining))
        return deadline > now ? STEADY_WAIT_POLL_INTERVAL : std::chrono::nanoseconds(0);
    return realWaitSlice(SteadyClock::duration(remaining));
}

void sleepUntil(SteadyClock::time_point deadline)
{
    checkNoTileLockHeld("sleep");
    for (SteadyClock::time_point now = SteadyClock::now(); now < deadline; now = SteadyClock::now())
        std::this_thread::sleep_for(realWaitSlice(deadline, now));
}

}  // namespace nc
