// Internal state of the simulated machine, shared by the stand-in's source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/windows_types.h"

namespace qvsim::detail {

// A clock that follows a real Linux clock (plus an offset) until it is frozen at a value.
class SimClock {
public:
    explicit SimClock(std::int64_t (*real)()) : real_(real) {}

    std::int64_t now() const
    {
        if (frozen_.load(std::memory_order_acquire)) return value_.load(std::memory_order_acquire);
        return real_() + offset_.load(std::memory_order_relaxed);
    }
    void set(std::int64_t value)
    {
        value_.store(value, std::memory_order_release);
        frozen_.store(true, std::memory_order_release);
    }
    void advance(std::int64_t delta)
    {
        if (frozen_.load(std::memory_order_acquire))
            value_.fetch_add(delta, std::memory_order_acq_rel);
        else
            offset_.fetch_add(delta, std::memory_order_relaxed);
    }
    bool frozen() const { return frozen_.load(std::memory_order_acquire); }
    void reset()
    {
        frozen_.store(false, std::memory_order_release);
        offset_.store(0, std::memory_order_relaxed);
        value_.store(0, std::memory_order_relaxed);
    }

private:
    std::int64_t (*real_)();
    std::atomic<bool> frozen_{false};
    std::atomic<std::int64_t> value_{0};
    std::atomic<std::int64_t> offset_{0};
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
