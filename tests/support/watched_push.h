// The push-approval validator with its waits between polls made visible to a test that holds the
// steady clock (wait_watch.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "tests/support/wait_watch.h"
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
    int waits() const { return watch_.waits(); }
    std::int64_t lastDeadline() const { return watch_.lastDeadline(); }

protected:
    void _waitForNextPoll(nc::SteadyClock::time_point deadline) override
    {
        watch_.record(deadline);
        AcceptableValidator::_waitForNextPoll(deadline);
    }

private:
    WaitWatch watch_;
};

}  // namespace qvtest
