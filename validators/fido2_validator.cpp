#include "validators/fido2_validator.h"

#include <condition_variable>
#include <exception>
#include <utility>

#include "devices/fido/fido_exception.h"
#include "devices/fido/keys_lookup.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "user_records/user/user.h"
#include "validators/fido2_attempt.h"

namespace nc {

const int FIDO2Validator::kWaitSeconds = 1;

namespace {

constexpr const char* kClassWord = "FIDO2Validator";

constexpr int kConnectingMessage = 39;         // "Connecting..."
constexpr int kTouchSelectedKeyMessage = 163;  // "Touch your security key."
constexpr int kTouchKeyMessage = 164;          // "Touch your security key."
constexpr int kTapKeyMessage = 165;            // "Tap your security key on the reader."
constexpr int kTapOrTouchKeyMessage = 166;     // "Tap ... on the reader or touch ..."
constexpr int kConnectKeyMessage = 167;        // "Connect a FIDO2 device key or NFC reader."
constexpr int kValidatingMessage = 168;        // "Validating FIDO2 data"

constexpr std::int32_t kRequired = 2;
constexpr std::int32_t kDiscouraged = 0;

}  // namespace

FIDO2Validator::FIDO2Validator(std::shared_ptr<User> user, std::shared_ptr<const KeyOperations> keys)
    : Validator(std::move(user)), keys_(std::move(keys))
{
}

FIDO2Validator::~FIDO2Validator()
{
    // From here on no worker reaches this validator; workers blocked in a key's operation end
    // with its cancel, or with the key's own time-out for a card.
    _retireAttempt();
}

int FIDO2Validator::Validate()
{
    const Step step = step_.load();
    // The workers wait for the touch; the pause is not traced, it comes every second.
    if (step == WaitingForDeviceSelection) {
        _waitForNextPass(steadyDeadline(SteadyClock::now(), kWaitSeconds));
        return Waiting;
    }
    // Looking for keys every second would fill the log: only errors are written meanwhile.
    const logging::ScopedLevel quiet(logging::ERROR, step == WaitingForDeviceConnection);
    QV_TRACE(logging::DEBUG, "Current Step: ", StepName(step));
    switch (step) {
    case Initial:
        return Invoke();
    case WaitingForDeviceConnection:
        _waitForNextPass(steadyDeadline(SteadyClock::now(), kWaitSeconds));
        return Invoke();
    case Invoked:
        return AssertBegin();
    case PinRequired:
        if (otp_.empty()) return InputRequired;
        step_.store(WaitingForAssert);
        return Waiting;
    case WaitingForAssert:
        return AssertWithPin();
    case CheckAcceptFinished:
        step_.store(WaitingForAuth);
        return Ready;
    case WaitingForAuth:
        return Finish();
    default:
        _throwInvalidStepNumber(kClassWord);
    }
}

// Only a Cancel ends the pause earlier: a replaced attempt does not sit it out.
void FIDO2Validator::_waitForNextPass(SteadyClock::time_point deadline)
{
    _pauseUntil(deadline);
}

int FIDO2Validator::Invoke()
{
    {
        const std::lock_guard lock(selectionMutex_);
        deviceFailure_.reset();
    }
    fido::helper::KeysLookupResult found = fido::helper::keys_lookup(true, false);
    const bool usb = found.openedUsb > 0;
    const bool nfc = found.unopened > 0;
    const DeviceKind kind = usb && nfc ? UsbAndNfcKeys : usb ? UsbKeys : nfc ? NfcKeys : NoKeys;
    deviceKind_.store(kind);
    devices_ = std::move(found.devices);
    step_.store(kind == NoKeys ? WaitingForDeviceConnection : Invoked);
    return Waiting;
}

int FIDO2Validator::AssertBegin()
{
    logging::info("Begin authenticate");
    _retireAttempt();
    _clearSelection();
    // A replaced attempt does not wait for the server's answer.
    std::shared_ptr<const fido::webauthn::AssertBeginResponse> options = _cancellableRequest([&] {
        return std::make_shared<const fido::webauthn::AssertBeginResponse>(_do_assert_begin());
    });
    auto attempt = std::make_shared<Fido2Attempt>(*this, options, userVerification_.load(), keys_);
    bool cancelled = false;
    {
        // The mark read under the lock that Cancel takes, after marking, to retire the attempt:
        // either this sees the mark and nothing starts, or Cancel retires this attempt and its
        // workers stop before they touch a key.
        const std::lock_guard lock(selectionMutex_);
        cancelled = HasCancelled();
        if (!cancelled) {
            options_ = std::move(options);
            attempt_ = attempt;
        }
    }
    if (cancelled) _throwIfCancelled();
    if (_checkAndDoIfIsSingleKeyWithPinScenario(*attempt)) return InputRequired;

    // Before the first worker starts: its selection must not be overwritten.
    {
        const std::lock_guard lock(selectionMutex_);
        step_.store(WaitingForDeviceSelection);
    }
    for (const fido::DeviceInfo& device : devices_) {
        // Retired by a cancel since: the workers left to start are not started.
        if (attempt->retired()) break;
        logging::debug("Launching background task: ", "TouchDeviceThread");
        Fido2Attempt::startWorker(attempt, device);
    }
    return Waiting;
}

bool FIDO2Validator::_checkAndDoIfIsSingleKeyWithPinScenario(Fido2Attempt& attempt)
{
    if (devices_.size() != 1 || deviceKind_.load() != UsbKeys) return false;
    const fido::Fido2DeviceClient client = fido::Fido2ClientFactory::create(devices_.front());
    client.device->connect();
    const bool hasPin = client.device->has_pin();
    const std::int32_t userVerification = userVerification_.load();
    if (!hasPin && userVerification == kRequired)
        throw AbortLoginException(err::LOGON_FIDO_PIN_NOT_SET,
                                  "_checkAndDoIfIsSingleKeyWithPinScenario: PIN is required");
    if (!hasPin || userVerification == kDiscouraged) return false;

    logging::debug("single fido2 usb key with pin scenario");
    attempt.stop();
    DeviceSelectedWithPin(client);
    return true;
}

int FIDO2Validator::AssertWithPin()
{
    std::optional<fido::Fido2DeviceClient> client;
    std::shared_ptr<const fido::webauthn::AssertBeginResponse> options;
    {
        const std::lock_guard lock(selectionMutex_);
        client = selectedClient_;
        options = options_;
    }
    if (!client) throw AbortLoginException(err::QV_EFAIL, "No fido2 client selected");
    if (!options)
        throw AbortLoginException(err::QV_VALIDATION_INTERNAL_ERROR,
                                  "No fido2 assert data to do the assertion");
    if (!client->device->has_pin() && userVerification_.load() == kRequired)
        throw AbortLoginException(err::LOGON_FIDO_PIN_NOT_SET, "FIDO2 Pin required");

    fido::Assertion assertion;
    try {
        assertion = keys_->getAssertion(*client, *options, otp_);
    } catch (const fido::FidoPinInvalidEx& e) {
        throw FailLoginException(e.getCode(), e.what());
    } catch (const fido::FidoUNoCredentialsgEx& e) {
        logging::error("The selected security key does not have any registered valid credentials");
        throw AbortLoginException(err::LOGON_SECURITY_KEY_NOT_REGISTERED, e.what());
    } catch (const AbortLoginException&) {
        throw;
    } catch (const Exception& e) {
        throw AbortLoginException(e.getCode(), e.what());
    }
    // A cancel while the key waited dropped the selection: the attempt is over.
    if (HasCancelled()) throw AbortLoginException(err::LOGON_CANCELLED, "The login was cancelled.");
    {
        const std::lock_guard lock(selectionMutex_);
        assertion_ = std::move(assertion);
    }
    step_.store(WaitingForAuth);
    return Ready;
}

int FIDO2Validator::Finish()
{
    std::optional<fido::Assertion> assertion;
    {
        const std::lock_guard lock(selectionMutex_);
        assertion = assertion_;
    }
    if (!assertion)
        throw AbortLoginException(err::QV_VALIDATION_INTERNAL_ERROR,
                                  "No fido2 asserted data to do the assert_finish");
    try {
        // A replaced attempt does not wait for the server's verdict.
        return _cancellableRequest(
                [&] { return _do_assert_finish(*assertion, user_->getLogonName()); });
    } catch (const AbortLoginException&) {
        throw;
    } catch (const Exception& e) {
        throw AbortLoginException(e.getCode(), e.what());
    }
}

void FIDO2Validator::DeviceSelected(const fido::Fido2DeviceClient& client,
                                    const fido::Assertion& assertion)
{
    const std::lock_guard lock(selectionMutex_);
    if (selectedClient_) {
        logging::debug("Other fido2 device alredy selected, attempt dismissed.");
        return;
    }
    selectedClient_ = client;
    assertion_ = assertion;
    step_.store(CheckAcceptFinished);
}

void FIDO2Validator::DeviceSelectedWithPin(const fido::Fido2DeviceClient& client)
{
    const std::lock_guard lock(selectionMutex_);
    if (selectedClient_) {
        logging::debug("Other fido2 device alredy selected, attempt dismissed.");
        return;
    }
    selectedClient_ = client;
    step_.store(PinRequired);
}

void FIDO2Validator::DeviceFailed(DeviceFailure failure)
{
    {
        const std::lock_guard lock(selectionMutex_);
        deviceFailure_ = failure;
    }
    _cancelSelection();
}

int FIDO2Validator::GetMessageCode()
{
    switch (step_.load()) {
    case WaitingForDeviceSelection:
        switch (deviceKind_.load()) {
        case UsbKeys: return kTouchKeyMessage;
        case NfcKeys: return kTapKeyMessage;
        case UsbAndNfcKeys: return kTapOrTouchKeyMessage;
        default: return kConnectingMessage;
        }
    case WaitingForAssert: {
        const std::lock_guard lock(selectionMutex_);
        if (!selectedClient_) {
            logging::error("No fido2 client selected in order to know what message id use.");
            return kValidatingMessage;
        }
        return selectedClient_->transport == fido::Fido2DeviceClient::USB ? kTouchSelectedKeyMessage
                                                                          : kValidatingMessage;
    }
    case CheckAcceptFinished:
    case WaitingForAuth:
        return kValidatingMessage;
    case WaitingForDeviceConnection:
        return kConnectKeyMessage;
    default:
        return kConnectingMessage;
    }
}

void FIDO2Validator::Reset()
{
    _retireAttempt();
    {
        const std::lock_guard lock(selectionMutex_);
        deviceFailure_.reset();
    }
    _clearSelection();
    Validator::Reset();
}

void FIDO2Validator::Cancel()
{
    QV_TRACE(logging::TRACE);
    _cancelSelection();
    _retireAttempt();
}

bool FIDO2Validator::HasCancelled()
{
    QV_TRACE(logging::TRACE);
    return Validator::HasCancelled();
}

void FIDO2Validator::_cancelSelection()
{
    Validator::Cancel();
    const std::optional<fido::Fido2DeviceClient> selected = _takeSelection();
    if (!selected) return;
    try {
        keys_->cancel(*selected);
    } catch (const std::exception& e) {
        // A card has no cancel, and a key pulled out has nothing to cancel: the attempt ends all
        // the same.
        logging::warn("Unable to cancel the operation of the selected security key: ", e.what());
    }
}

void FIDO2Validator::_clearSelection()
{
    // The selected key is closed here, outside the lock, when nobody else holds it.
    _takeSelection();
}

std::optional<fido::Fido2DeviceClient> FIDO2Validator::_takeSelection()
{
    const std::lock_guard lock(selectionMutex_);
    std::optional<fido::Fido2DeviceClient> selected = std::move(selectedClient_);
    selectedClient_.reset();
    options_.reset();
    assertion_.reset();
    return selected;
}

void FIDO2Validator::_retireAttempt() noexcept
{
    std::shared_ptr<Fido2Attempt> attempt;
    {
        const std::lock_guard lock(selectionMutex_);
        attempt = std::move(attempt_);
        attempt_.reset();
    }
    if (attempt) attempt->retire();
}

void FIDO2Validator::_setUserVerification(std::int32_t userVerification) noexcept
{
    userVerification_.store(userVerification);
}

std::optional<FIDO2Validator::DeviceFailure> FIDO2Validator::_deviceFailure() const
{
    const std::lock_guard lock(selectionMutex_);
    return deviceFailure_;
}

}  // namespace nc
