// nc::FIDO2Validator: a FIDO2 security key as the second factor, on the keys of this machine: USB
// keys plugged in and keys held to an NFC reader. It asks the identity server for the assertion
// options, finds the keys that are present, and starts one worker thread per key; the first key
// the user touches wins. That key either gives the assertion at once (the direct path), or, when
// its PIN is needed, is selected and the tile asks for the PIN, after which the assertion is made
// on it. The server then verifies the assertion.
//
// The step machine and the key handling are here; a subclass supplies how the server is asked
// (the two hooks) and how a key is asked (KeyOperations).
//
// Each AssertBegin starts an attempt (validators/fido2_attempt.h), which the validator and the
// attempt's workers share: a worker may be blocked in a key's operation when the validator goes,
// so it never holds the validator, and it acts on it only while its attempt is current. Every end
// of an attempt (Cancel, Reset, the destructor, the next AssertBegin) retires it: its workers stop
// and the running operations of their keys are cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/fido/assert_begin_response.h"
#include "devices/fido/assertion.h"
#include "devices/fido/device_info.h"
#include "devices/fido/fido2_client.h"
#include "runtime/steady_wait.h"
#include "validators/validator.h"

namespace nc {

class Fido2Attempt;

class FIDO2Validator : public Validator {
public:
    // What the last key lookup found.
    enum DeviceKind : std::int32_t { UsbKeys = 0, NfcKeys = 1, UsbAndNfcKeys = 2, NoKeys = 3 };
    // Why a worker ended the attempt.
    enum DeviceFailure : std::int32_t {
        NoCredential = 0,         // the key holds no credential of the user
        PinBlocked = 1,           // the key's PIN is blocked or invalid
        NoUserAction = 2,         // the user did not touch the key in time
        IncompleteAssertion = 3,  // the key's assertion lacks its authenticator data or signature
    };

    // How a key is asked for an assertion and how its running operation is cancelled. The workers
    // of an attempt use it too, and they may outlive the validator: it is an object they share,
    // not an operation of the validator.
    class KeyOperations {
    public:
        virtual ~KeyOperations() = default;
        // The assertion of `request` on the client's connected key; `pin` empty: without PIN.
        virtual fido::Assertion getAssertion(const fido::Fido2DeviceClient& client,
                                             const fido::webauthn::AssertBeginResponse& request,
                                             const SecureBuffer& pin) const = 0;
        virtual void cancel(const fido::Fido2DeviceClient& client) const = 0;
    };

    // The pause between two passes while waiting for a key to be plugged in or touched.
    static const int kWaitSeconds;  // 1

    ~FIDO2Validator() override;

    // The step machine: Initial and WaitingForDeviceConnection look for keys (after a pause in
    // the latter, with the process's log level lowered to ERROR meanwhile), Invoked starts the
    // attempt, WaitingForDeviceSelection pauses while the workers wait for a touch, PinRequired
    // asks for the PIN, WaitingForAssert makes the assertion with it, CheckAcceptFinished and
    // WaitingForAuth have the server verify it.
    int Validate() override;
    // The status text's message id for the step, the keys found and the key selected.
    int GetMessageCode() override;
    // Back to Initial; the attempt is retired and the selection dropped.
    void Reset() override;
    // Marks the validator cancelled, cancels the selected key's operation (a failure is only
    // written down: Cancel never throws), drops the selection and retires the attempt.
    void Cancel() override;
    bool HasCancelled() override;

    // The step actions.
    int Invoke();
    int AssertBegin();
    int AssertWithPin();
    int Finish();

    // Called by a worker of the current attempt whose key was touched: the first key selected
    // wins, later ones are dismissed.
    void DeviceSelected(const fido::Fido2DeviceClient& client, const fido::Assertion& assertion);
    void DeviceSelectedWithPin(const fido::Fido2DeviceClient& client);
    // Called by a worker of the current attempt whose key cannot serve it: records why and
    // cancels the validator; the worker then retires the attempt.
    void DeviceFailed(DeviceFailure failure);

protected:
    FIDO2Validator(std::shared_ptr<User> user, std::shared_ptr<const KeyOperations> keys);

    // The server's options for the user; the implementation stores their user verification with
    // _setUserVerification.
    virtual fido::webauthn::AssertBeginResponse _do_assert_begin() = 0;
    // The server's verdict on the assertion: 0 when verified; anything else is thrown.
    virtual int _do_assert_finish(const fido::Assertion& assertion, const std::string& userName) = 0;

    // Blocks until the machine's steady clock reaches `deadline`, or until Cancel: the pause of
    // a pass. Tests watch the deadline through it.
    virtual void _waitForNextPass(SteadyClock::time_point deadline);

    void _setUserVerification(std::int32_t userVerification) noexcept;
    std::int32_t _userVerification() const noexcept { return userVerification_.load(); }
    std::optional<DeviceFailure> _deviceFailure() const;

private:
    // Drops the selected client, the options and the assertion.
    void _clearSelection();
    // The same, handing the selected client to the caller.
    std::optional<fido::Fido2DeviceClient> _takeSelection();
    // Marks the validator cancelled, cancels the selected key's operation and drops the
    // selection; the attempt stays as it is.
    void _cancelSelection();
    // Retires the current attempt, if any, and forgets it.
    void _retireAttempt() noexcept;
    // One USB key with a PIN, user verification not discouraged: it is selected at once and the
    // tile asks for the PIN (true). A single USB key without a PIN under required user
    // verification ends the attempt.
    bool _checkAndDoIfIsSingleKeyWithPinScenario(Fido2Attempt& attempt);

    const std::shared_ptr<const KeyOperations> keys_;
    std::atomic<std::int32_t> deviceKind_{NoKeys};
    std::vector<fido::DeviceInfo> devices_;  // of the last lookup; the tile's thread only
    std::atomic<std::int32_t> userVerification_{2};

    // Guards the selection, the options, the assertion, the device failure and the attempt. A
    // worker takes it inside its attempt's lock, so nothing here takes an attempt's lock while
    // holding it.
    mutable std::mutex selectionMutex_;
    std::optional<fido::Fido2DeviceClient> selectedClient_;
    std::shared_ptr<const fido::webauthn::AssertBeginResponse> options_;
    std::optional<fido::Assertion> assertion_;
    std::optional<DeviceFailure> deviceFailure_;
    std::shared_ptr<Fido2Attempt> attempt_;
};

}  // namespace nc
