// The local-key FIDO2 validator with the pauses of its passes made visible to a test that holds the
// steady clock: each pause counts itself and keeps its deadline before it waits, so a clock moved
// on after the count ends that pause and no real time passes for the second.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "validators/fido2_online_validator.h"

namespace qvtest {

class WatchedFido2 final : public nc::FIDO2OnlineValidator {
public:
    explicit WatchedFido2(std::shared_ptr<nc::User> user) : FIDO2OnlineValidator(std::move(user)) {}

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
    void _waitForNextPass(nc::SteadyClock::time_point deadline) override
    {
        {
            const std::lock_guard lock(mutex_);
            deadline_ = deadline.time_since_epoch().count();
            ++waits_;
        }
        FIDO2OnlineValidator::_waitForNextPass(deadline);
    }

private:
    mutable std::mutex mutex_;
    int waits_ = 0;
    std::int64_t deadline_ = 0;
};

}  // namespace qvtest
