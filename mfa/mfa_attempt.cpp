#include "mfa/mfa_attempt.h"

#include <utility>

#include "runtime/log.h"
#include "validators/validator.h"

namespace kestrov {

MFAAttempt::MFAAttempt(std::shared_ptr<User> user, nc::Capability capability,
                       std::shared_ptr<nc::Validator> validator)
    : user_(std::move(user)), validator_(std::move(validator)), capability_(std::move(capability))
{
}

MFAAttempt::~MFAAttempt() = default;

std::shared_ptr<nc::Validator> MFAAttempt::validator() const
{
    const std::lock_guard lock(mutex_);
    return validator_;
}

void MFAAttempt::setValidator(std::shared_ptr<nc::Validator> replacement)
{
    std::shared_ptr<nc::Validator> previous;
    {
        const std::lock_guard lock(mutex_);
        previous = std::exchange(validator_, std::move(replacement));
    }
    // The validator replaced goes outside the lock: its end wipes its secrets and may release a
    // device.
}

void MFAAttempt::keepError(std::exception_ptr error)
{
    const std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

std::exception_ptr MFAAttempt::takeError()
{
    const std::lock_guard lock(mutex_);
    return std::exchange(error_, nullptr);
}

bool MFAAttempt::hasError() const
{
    const std::lock_guard lock(mutex_);
    return static_cast<bool>(error_);
}

nc::Capability MFAAttempt::capability() const
{
    const std::lock_guard lock(mutex_);
    return capability_;
}

void MFAAttempt::setCapability(const nc::Capability& capability)
{
    const std::lock_guard lock(mutex_);
    capability_ = capability;
}

void MFAAttempt::cancel()
{
    // The flag first: a call that resets its validator after this reads it and cancels again.
    cancelled_.store(true);
    const std::shared_ptr<nc::Validator> running = validator();
    if (!running) return;
    try {
        running->Cancel();
    } catch (const std::exception& e) {
        nc::logging::warn("The validator of a replaced attempt could not be cancelled: ", e.what());
    }
}

}  // namespace kestrov
