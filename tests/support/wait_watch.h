// The record of a validator's pauses that a test holding the steady clock watches: each pause
// counts itself and keeps its deadline before it waits, so a clock moved on after the count ends
// that pause and no real time passes for it.
#pragma once

#include <cstdint>
#include <mutex>

#include "runtime/steady_wait.h"

namespace qvtest {

class WaitWatch {
public:
    void record(nc::SteadyClock::time_point deadline)
    {
        const std::lock_guard lock(mutex_);
        deadline_ = deadline.time_since_epoch().count();
        ++waits_;
    }
    int waits() const
    {
        const std::lock_guard lock(mutex_);
        return waits_;
    }
    std::int64_t lastDeadline() const
    {
        const std::lock_guard lock(mutex_);
        return deadline_;
    }

private:
    mutable std::mutex mutex_;
    int waits_ = 0;
    std::int64_t deadline_ = 0;
};

}  // namespace qvtest
