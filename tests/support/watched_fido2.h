// The local-key FIDO2 validator with the pauses of its passes made visible to a test that holds the
// steady clock (wait_watch.h).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "tests/support/wait_watch.h"
#include "validators/fido2_online_validator.h"

namespace qvtest {

class WatchedFido2 final : public nc::FIDO2OnlineValidator {
public:
    explicit WatchedFido2(std::shared_ptr<nc::User> user) : FIDO2OnlineValidator(std::move(user)) {}

    int waits() const { return watch_.waits(); }
    std::int64_t lastDeadline() const { return watch_.lastDeadline(); }

protected:
    void _waitForNextPass(nc::SteadyClock::time_point deadline) override
    {
        watch_.record(deadline);
        FIDO2OnlineValidator::_waitForNextPass(deadline);
    }

private:
    WaitWatch watch_;
};

}  // namespace qvtest
