// nc::Fido2Attempt: one attempt of a FIDO2Validator on local keys, from its AssertBegin until it is
// retired. The validator and the attempt's workers (one detached thread per key, started here)
// share it, so a worker never needs the validator to outlive it: the options, the user
// verification and the key operations are the attempt's own, and so is the stop flag that ends
// the workers' loops.
//
// A worker reaches the validator only through select, selectWithPin and fail, under the
// attempt's lock, and only while the attempt is current: retire takes the same lock, forgets the
// validator and cancels the running operations of the workers' open keys, so once it has returned
// no worker touches the validator again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "devices/fido/assert_begin_response.h"
#include "devices/fido/assertion.h"
#include "devices/fido/device_info.h"
#include "devices/fido/fido2_client.h"
#include "runtime/steady_wait.h"
#include "validators/fido2_validator.h"

namespace nc {

class Fido2Attempt {
public:
    Fido2Attempt(FIDO2Validator& owner,
                 std::shared_ptr<const fido::webauthn::AssertBeginResponse> options,
                 std::int32_t userVerification,
                 std::shared_ptr<const FIDO2Validator::KeyOperations> keys);
    Fido2Attempt(const Fido2Attempt&) = delete;
    Fido2Attempt& operator=(const Fido2Attempt&) = delete;

    const fido::webauthn::AssertBeginResponse& options() const noexcept { return *options_; }
    std::int32_t userVerification() const noexcept { return userVerification_; }
    const FIDO2Validator::KeyOperations& keys() const noexcept { return *keys_; }

    // Starts the worker of `device` on a detached module thread; it counts itself from before the
    // thread exists until it has ended. A thread that cannot be started raises std::system_error.
    static void startWorker(const std::shared_ptr<Fido2Attempt>& attempt,
                            const fido::DeviceInfo& device);
    // This attempt's workers that have not ended, and those of every attempt of the process.
    std::int32_t liveWorkers() const noexcept { return liveWorkers_.load(); }
    static std::int32_t liveWorkersInProcess() noexcept;

    // The stop flag: set by the first selection or failure, or when the attempt is retired.
    bool stopped() const noexcept { return stopped_.load(); }
    void stop();
    // Waits on the machine's steady clock until `deadline` or until the attempt stops; true when
    // it stopped.
    bool waitUntilStopped(SteadyClock::time_point deadline);

    // Ends the attempt: the stop flag, the validator forgotten, the running operation of every
    // open key of a worker cancelled (a card cannot be cancelled and is left alone; a failing
    // cancel is written at DEBUG). Later calls do nothing. Not to be called from inside select,
    // selectWithPin or fail.
    void retire() noexcept;
    bool retired() const;

    // A worker's key was touched: the stop flag, then the validator's DeviceSelected or
    // DeviceSelectedWithPin. False when the attempt is no longer current.
    bool select(const fido::Fido2DeviceClient& client, const fido::Assertion& assertion);
    bool selectWithPin(const fido::Fido2DeviceClient& client);
    // A worker's key cannot serve the attempt: when nothing stopped the attempt yet, the stop
    // flag, the validator's DeviceFailed, and the attempt retired.
    void fail(FIDO2Validator::DeviceFailure failure);

    // The keys whose operation retire cancels: a worker lists its key from its connect until it
    // lets it go or hands it over.
    void keyOpened(const fido::Fido2DeviceClient& client);
    void keyClosed(const fido::Fido2DeviceClient& client);

private:
    class CountedWorker;

    const std::shared_ptr<const fido::webauthn::AssertBeginResponse> options_;
    const std::int32_t userVerification_;
    const std::shared_ptr<const FIDO2Validator::KeyOperations> keys_;

    mutable std::mutex mutex_;
    std::condition_variable stopChanged_;
    std::atomic<bool> stopped_{false};
    FIDO2Validator* owner_;  // null once retired
    std::vector<fido::Fido2DeviceClient> openKeys_;
    std::atomic<std::int32_t> liveWorkers_{0};
};

}  // namespace nc
