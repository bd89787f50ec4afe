// Internal state of the simulated machine, shared by the stand-in's source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/windows_types.h"

namespace qvsim::detail {

// A clock that follows a real Linux clock, at a rate of its own and moved by an offset, until it
// is held at a value. The rate is kept in thousandths, so that "20 times as fast" and "2.5 times"
// are exact; a running clock whose rate changes goes on from its current reading without a jump.
class SimClock {
public:
    // The rate of real time, in thousandths.
    static constexpr std::uint32_t kRealRate = 1000;

    explicit SimClock(std::int64_t (*real)()) : real_(real) {}

    std::int64_t now() const
    {
        std::lock_guard lock(mutex_);
        return frozen_ ? value_ : runningLocked(real_());
    }
    // Holds the clock at `value`.
    void set(std::int64_t value)
    {
        std::lock_guard lock(mutex_);
        value_ = value;
        frozen_ = true;
    }
    void advance(std::int64_t delta)
    {
        std::lock_guard lock(mutex_);
        if (frozen_)
            value_ += delta;
        else
            base_ += delta;
    }
    // A running clock runs `milliRate` thousandths as fast as real time from now on (0 is taken
    // as 1); a held clock stays held.
    void setRate(std::uint32_t milliRate)
    {
        std::lock_guard lock(mutex_);
        const std::int64_t real = real_();
        base_ = runningLocked(real);
        realAnchor_ = real;
        milliRate_ = milliRate != 0 ? milliRate : 1;
    }
    bool frozen() const
    {
        std::lock_guard lock(mutex_);
        return frozen_;
    }
    // The real time, in the clock's unit, until the clock reaches `target`: 0 when it has; none
    // while the clock is held (only a change of the clock brings it there).
    std::optional<std::int64_t> realTimeUntil(std::int64_t target) const
    {
        std::lock_guard lock(mutex_);
        if (frozen_) return std::nullopt;
        const __int128 remaining = static_cast<__int128>(target) - runningLocked(real_());
        if (remaining <= 0) return 0;
        const __int128 real = (remaining * kRealRate + milliRate_ - 1) / milliRate_;
        return real > std::numeric_limits<std::int64_t>::max()
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(real);
    }
    // Follows the real clock again, at its rate, from its reading.
    void reset()
    {
        std::lock_guard lock(mutex_);
        frozen_ = false;
        value_ = 0;
        base_ = 0;
        realAnchor_ = 0;
        milliRate_ = kRealRate;
    }

private:
    // The running clock's reading at the real time `real`.
    std::int64_t runningLocked(std::int64_t real) const
    {
        const __int128 elapsed = static_cast<__int128>(real) - realAnchor_;
        return static_cast<std::int64_t>(base_ + elapsed * milliRate_ / kRealRate);
    }

    std::int64_t (*real_)();
    mutable std::mutex mutex_;  // guards everything below
    bool frozen_ = false;
    std::int64_t value_ = 0;       // the held reading
    std::int64_t base_ = 0;        // the running clock's reading at realAnchor_, offset included
    std::int64_t realAnchor_ = 0;  // the real clock's reading the running clock counts from
    std::uint32_t milliRate_ = kRealRate;
};

struct Failure {
    std::uint32_t error;
    int remaining;  // negative: unlimited
    int skip;       // calls that still succeed before the failures begin
};

struct MachineState {
    SimClock systemTime;  // 100-ns ticks since 1970
    SimClock uptime;      // milliseconds
    SimClock steady;      // nanoseconds

    std::mutex mutex;  // guards everything below
    std::map<std::string, Failure, std::less<>> failures;
    std::vector<std::function<void()>> resetHooks;
    std::vector<std::function<void()>> steadyClockListeners;

    MachineState();
    void reset();
};

MachineState& machine();

// True when a test injected a failure into `function` (qvsim::injectFailure); the thread's last
// error is then set to the injected error.
bool failedByTest(const char* function);

// Sets the thread's last error and returns FALSE, the answer of a failed BOOL function.
BOOL fail(DWORD error);

// Each part of the simulated machine that keeps state of its own registers how it returns to
// the initial state; qvsim::reset() runs every hook. Use as a namespace-scope static object.
struct ResetHook {
    explicit ResetHook(std::function<void()> hook);
};

// Each part of the stand-in that waits for the steady clock to reach a time registers what wakes
// its waiters; every change of the steady clock by a test (set, advance, rate, back to real time,
// reset) calls every listener after the change. Use as a namespace-scope static object.
struct SteadyClockListener {
    explicit SteadyClockListener(std::function<void()> listener);
};

// Calls the steady clock's listeners; the clock functions call it after each change.
void steadyClockChanged();

// A thread-safe set of addresses: the blocks or modules a part of the stand-in keeps track of.
class AddressSet {
public:
    void insert(const void* address)
    {
        std::lock_guard lock(mutex_);
        addresses_.insert(address);
    }
    // False when the address was not in the set.
    bool erase(const void* address)
    {
        std::lock_guard lock(mutex_);
        return addresses_.erase(address) != 0;
    }
    bool contains(const void* address) const
    {
        std::lock_guard lock(mutex_);
        return addresses_.count(address) != 0;
    }
    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return addresses_.size();
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        addresses_.clear();
    }

private:
    mutable std::mutex mutex_;  // guards addresses_
    std::unordered_set<const void*> addresses_;
};

// Memory blocks the stand-in hands out and counts until their holder gives them back.
class TrackedBlocks {
public:
    // A new block of `bytes` (at least one byte), zero-filled when `zero`, counted as live; null
    // when out of memory.
    void* allocate(std::size_t bytes, bool zero)
    {
        void* block = zero ? std::calloc(bytes != 0 ? bytes : 1, 1)
                           : std::malloc(bytes != 0 ? bytes : 1);
        if (block != nullptr) live_.insert(block);
        return block;
    }
    // Frees a live block and returns true; any other pointer (freed already, or never handed
    // out) is left alone and gives false.
    bool release(void* block)
    {
        if (!live_.erase(block)) return false;
        std::free(block);
        return true;
    }
    std::size_t size() const { return live_.size(); }

private:
    AddressSet live_;
};

// Whether the handle is one of LoadLibraryW not yet freed.
bool isLibraryHandle(const void* handle);

}  // namespace qvsim::detail
