// The push-approval validator with its waits between polls made visible to a test that holds the
// steady clock: each wait counts itself and keeps its deadline before it waits, so a clock moved
// on after the count ends that wait and no real time passes for the three seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "validators/acceptable_validator.h"

namespace qvtest {

class WatchedPush final : public nc::AcceptableValidator {
public:
    WatchedPush(std::shared_ptr<nc::User> user, const std::string& id, const std::string& type,
                const std::string& tokenType)
        : AcceptableValidator(std::move(user), id, type, tokenType)
    {
        Reset();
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

protected:
    void _waitForNextPoll(nc::SteadyClock::time_point deadline) override
    {
        {
            const std::lock_guard lock(mutex_);
            deadline_ = deadline.time_since_epoch().count();
            ++waits_;
        }
        AcceptableValidator::_waitForNextPoll(deadline);
    }

private:
    mutable std::mutex mutex_;
    int waits_ = 0;
    std::int64_t deadline_ = 0;
};

}  // namespace qvtest
