#include "mfa/mfa_attempt.h"

#include <exception>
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

namespace {

void cancelValidator(nc::Validator& validator)
{
    try {
        validator.Cancel();
    } catch (const std::exception& e) {
        nc::logging::warn("The validator of a replaced attempt could not be cancelled: ", e.what());
    }
}

}  // namespace

void MFAAttempt::setValidator(std::shared_ptr<nc::Validator> replacement)
{
    std::shared_ptr<nc::Validator> previous;
    std::shared_ptr<nc::Validator> cancelNow;
    {
        const std::lock_guard lock(mutex_);
        previous = std::exchange(validator_, replacement);
        // Read under the lock that cancel takes after setting the flag: either cancel sees this
        // validator, or this sees the flag.
        if (cancelled_.load() && replacement) cancelNow = std::move(replacement);
    }
    // Outside the lock: a validator's cancellation may stop its workers, and the end of the one
    // replaced wipes its secrets and may release a device.
    if (cancelNow) cancelValidator(*cancelNow);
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

void MFAAttempt::markConnected(std::uint64_t tileAttempt, std::optional<std::uint64_t> selection)
{
    const ConnectedScreen screen{tileAttempt, selection};
    std::shared_ptr<nc::Validator> earlier;
    {
        const std::lock_guard lock(mutex_);
        if (connectedFor_ && *connectedFor_ != screen) {
            error_ = nullptr;
            earlier = std::exchange(validator_, nullptr);
        }
        connectedFor_ = screen;
    }
    // Outside the lock: the end of the validator wipes its secrets and may release a device.
}

bool MFAAttempt::connectedFor(std::uint64_t tileAttempt,
                              std::optional<std::uint64_t> selection) const
{
    const std::lock_guard lock(mutex_);
    return connectedFor_ == ConnectedScreen{tileAttempt, selection};
}

bool MFAAttempt::connectedAtAll() const
{
    const std::lock_guard lock(mutex_);
    return connectedFor_.has_value();
}

void MFAAttempt::cancel()
{
    std::shared_ptr<nc::Validator> running;
    {
        // The flag under the lock: a validator set from here on is cancelled by setValidator,
        // and a call that resets its validator reads the flag and cancels again.
        const std::lock_guard lock(mutex_);
        cancelled_.store(true);
        running = validator_;
    }
    if (running) cancelValidator(*running);
}

void MFAAttempt::markLaidOutForChange(std::shared_ptr<User> account)
{
    const std::lock_guard lock(changeMarkMutex_);
    laidOutForChange_ = std::move(account);
}

std::shared_ptr<User> MFAAttempt::laidOutForChange() const
{
    const std::lock_guard lock(changeMarkMutex_);
    return laidOutForChange_;
}

}  // namespace kestrov
