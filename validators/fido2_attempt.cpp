/*
 * Runs the worker threads of one attempt and passes their results to the validator. startWorker
 * gives each thread a share of the attempt; the worker lists its open key and reports through
 * select, selectWithPin or fail. mutex_ guards owner_ and openKeys_, and is held while the
 * validator is called, which then takes its own selection lock: the validator must therefore not
 * call retire with that lock held. A selection stops the attempt but leaves owner_ set, whereas a
 * failure also retires it.
 */
#include "validators/fido2_attempt.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "runtime/log.h"
#include "runtime/module_thread.h"
#include "validators/fido2_touch_worker.h"

namespace nc {
namespace {

std::atomic<std::int32_t> workersInProcess{0};

}  // namespace

// The worker thread's share of its attempt, which uncounts the worker when its body ends, by a
// return or an exception. The process's count drops last, once the share is gone.
class Fido2Attempt::CountedWorker {
public:
    explicit CountedWorker(std::shared_ptr<Fido2Attempt> attempt) : attempt_(std::move(attempt)) {}
    ~CountedWorker()
    {
        // The counter is a member of the attempt, so it must drop before the reset, which may
        // destroy the attempt.
        attempt_->liveWorkers_.fetch_sub(1);
        attempt_.reset();
        workersInProcess.fetch_sub(1);
    }
    CountedWorker(const CountedWorker&) = delete;
    CountedWorker& operator=(const CountedWorker&) = delete;

    const std::shared_ptr<Fido2Attempt>& attempt() const noexcept { return attempt_; }

private:
    std::shared_ptr<Fido2Attempt> attempt_;
};

Fido2Attempt::Fido2Attempt(FIDO2Validator& owner,
                           std::shared_ptr<const fido::webauthn::AssertBeginResponse> options,
                           std::int32_t userVerification,
                           std::shared_ptr<const FIDO2Validator::KeyOperations> keys)
    : options_(std::move(options)),
      userVerification_(userVerification),
      keys_(std::move(keys)),
      owner_(&owner)
{
}

void Fido2Attempt::startWorker(const std::shared_ptr<Fido2Attempt>& attempt,
                               const fido::DeviceInfo& device)
{
    // Counted before the thread exists, so that nobody sees 0 while a started worker is pending.
    attempt->liveWorkers_.fetch_add(1);
    workersInProcess.fetch_add(1);
    try {
        // Both captures are copies, because the detached thread may outlive the references passed
        // in.
        startModuleThread([attempt, device]() mutable {
            const CountedWorker worker(std::move(attempt));
            runTouchDeviceThread(*worker.attempt(), device);
        }).detach();
    } catch (...) {
        // Without a thread no CountedWorker exists to uncount, so both counts are taken back here.
        attempt->liveWorkers_.fetch_sub(1);
        workersInProcess.fetch_sub(1);
        throw;
    }
}

std::int32_t Fido2Attempt::liveWorkersInProcess() noexcept { return workersInProcess.load(); }

void Fido2Attempt::stop()
{
    {
        // The flag is atomic but still set under the mutex: otherwise a waiter that had just
        // tested it could go to sleep after the notification and miss it.
        const std::lock_guard lock(mutex_);
        stopped_.store(true);
    }
    stopChanged_.notify_all();
}

bool Fido2Attempt::waitUntilStopped(SteadyClock::time_point deadline)
{
    std::unique_lock lock(mutex_);
    return waitUntil(stopChanged_, lock, deadline, [this] { return stopped_.load(); });
}

void Fido2Attempt::retire() noexcept
{
    std::vector<fido::Fido2DeviceClient> running;
    {
        const std::lock_guard lock(mutex_);
        // A null owner_ also marks an earlier retire, so the keys are cancelled only once.
        if (owner_ == nullptr) return;
        owner_ = nullptr;
        stopped_.store(true);
        // Copied so that the cancels run without the lock, which a worker needs for keyClosed when
        // its operation ends.
        running = openKeys_;
    }
    stopChanged_.notify_all();
    for (const fido::Fido2DeviceClient& client : running) {
        // A card answers at once and its transport has no cancel.
        if (client.transport != fido::Fido2DeviceClient::USB) continue;
        try {
            keys_->cancel(client);
        } catch (const std::exception& e) {
            logging::debug("Unable to cancel the operation of '", client.device->path(),
                           "': ", e.what());
        }
    }
}

bool Fido2Attempt::retired() const
{
    const std::lock_guard lock(mutex_);
    return owner_ == nullptr;
}

// Unlike fail, this does not test stopped_: when two keys are touched almost together, both reach
// the validator, whose DeviceSelected keeps the first and dismisses the second. True therefore
// means that the validator was told, not that this key won.
bool Fido2Attempt::select(const fido::Fido2DeviceClient& client, const fido::Assertion& assertion)
{
    {
        const std::lock_guard lock(mutex_);
        if (owner_ == nullptr) return false;
        stopped_.store(true);
        owner_->DeviceSelected(client, assertion);
    }
    stopChanged_.notify_all();
    return true;
}

bool Fido2Attempt::selectWithPin(const fido::Fido2DeviceClient& client)
{
    {
        const std::lock_guard lock(mutex_);
        if (owner_ == nullptr) return false;
        stopped_.store(true);
        owner_->DeviceSelectedWithPin(client);
    }
    stopChanged_.notify_all();
    return true;
}

void Fido2Attempt::fail(FIDO2Validator::DeviceFailure failure)
{
    {
        const std::lock_guard lock(mutex_);
        // Another key was selected, or failed, first; or the attempt is over.
        if (owner_ == nullptr || stopped_.load()) return;
        stopped_.store(true);
        // Runs with mutex_ held, which is not recursive, so DeviceFailed must not retire the
        // attempt itself.
        owner_->DeviceFailed(failure);
    }
    stopChanged_.notify_all();
    // Takes mutex_ again, hence after the block; it cancels the USB keys still listed by other
    // workers.
    retire();
}

void Fido2Attempt::keyOpened(const fido::Fido2DeviceClient& client)
{
    const std::lock_guard lock(mutex_);
    openKeys_.push_back(client);
}

void Fido2Attempt::keyClosed(const fido::Fido2DeviceClient& client)
{
    const std::lock_guard lock(mutex_);
    // Erasing a key that is not listed does nothing, so a worker may close its key at handover and
    // again on release.
    std::erase_if(openKeys_, [&](const fido::Fido2DeviceClient& open) {
        return open.device == client.device;
    });
}

}  // namespace nc
