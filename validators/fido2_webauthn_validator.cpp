/*
 * Carries a WebAuthn login through three successive Validate calls: the first gets the server's
 * options, the second turns them into an assertion through the system dialog, the third has the
 * server check that assertion. The calls are linked by step_, which advances only after a call has
 * stored its result, and by the shared pointers options_ and assertion_. The mutex is held just
 * while those pointers are copied or moved, not during a request or the dialog, so Cancel can take
 * it meanwhile. Failures leave as exceptions.
 */
#include "validators/fido2_webauthn_validator.h"

#include <exception>
#include <string>
#include <utility>

#include "devices/fido/webauthn_wrapper.h"
#include "runtime/creation_exception.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "user_records/user/user.h"
#include "validators/fido/server_steps.h"

namespace nc {
namespace {

constexpr const char* kClassWord = "FIDO2Validator";
constexpr const char* kInternalErrorText = "There was an internal error.";

constexpr int kConnectingMessage = 39;  // "Connecting..."
constexpr int kValidatingMessage = 168;  // "Validating FIDO2 data"
constexpr int kFollowDevicePromptsMessage = 173;  // "We've initiated FIDO2 (WebAuthn) ..."

}  // namespace

FIDO2WebAuthnValidator::FIDO2WebAuthnValidator(std::shared_ptr<User> user,
                                               std::shared_ptr<HWND> parentWindow)
    : Validator(std::move(user)), parentWindow_(std::move(parentWindow))
{
    // Without a loadable library the construction itself fails, so the later get_instance() calls
    // run only in a validator that passed this check.
    if (!fido::webauthnlib::WebAuthNWrapper::get_instance().available())
        throw CreationException<FIDO2WebAuthnValidator>("Unable to load webauthn library");
}

FIDO2WebAuthnValidator::~FIDO2WebAuthnValidator() = default;  // the shares wipe their secrets

// The result tells the caller how far the login got: Waiting once the options are stored, Ready
// once the assertion is, Done after the server's check. A step that throws does not reach its own
// step_.store, so it does not advance the machine.
int FIDO2WebAuthnValidator::Validate()
{
    QV_TRACE(logging::DEBUG, "Current Step: ", StepName(step_.load()));
    switch (step_.load()) {
    case Initial: return _invoke();
    case WaitingForAssert: return _assert();
    case WaitingForAuth: return _finish();
    default: _throwInvalidStepNumber(kClassWord);
    }
}

int FIDO2WebAuthnValidator::GetMessageCode()
{
    switch (step_.load()) {
    case WaitingForAssert: return kFollowDevicePromptsMessage;
    case WaitingForAuth: return kValidatingMessage;
    default: return kConnectingMessage;
    }
}

void FIDO2WebAuthnValidator::Cancel()
{
    QV_TRACE(logging::TRACE);
    // The mark comes before the drop: an _assert call that then finds no options also finds the
    // cancellation, and reports that instead of missing data.
    Validator::Cancel();
    _clear_internal_state();
}

int FIDO2WebAuthnValidator::_invoke()
{
    // The tile's holder exists from its construction and holds a null handle until LogonUI lent a
    // window: both are no window.
    if (!parentWindow_ || *parentWindow_ == nullptr) {
        logging::error("Invalid parent window: no value");
        throw AbortLoginException(err::QV_VALIDATION_INTERNAL_ERROR, "Invalid parent window");
    }
    // Dropped before the request, so that a failed request leaves no options or assertion of an
    // earlier round behind.
    _clear_internal_state();
    // A replaced attempt neither waits for the server's answer nor opens the dialog.
    std::shared_ptr<const fido::webauthn::AssertBeginResponse> options = _cancellableRequest([&] {
        return std::make_shared<const fido::webauthn::AssertBeginResponse>(_do_assert_begin());
    });
    {
        const std::lock_guard lock(stateMutex_);
        options_ = std::move(options);
    }
    step_.store(WaitingForAssert);
    return Waiting;
}

int FIDO2WebAuthnValidator::_assert()
{
    // The call's own share: a Cancel meanwhile drops only the validator's.
    const std::shared_ptr<const fido::webauthn::AssertBeginResponse> options = _options();
    // Once open, the dialog is the user's until it ends: a cancel can only keep it from opening.
    _throwIfCancelled();
    if (!options)
        throw AbortLoginException(err::QV_VALIDATION_INTERNAL_ERROR,
                                  "No fido2 assert data to do the assertion");
    try {
        // The holder is read again here, so the dialog gets the handle it contains now, not the
        // one _invoke checked.
        auto assertion = std::make_shared<const fido::Assertion>(
            _do_get_assertion(*options, parentWindow_ ? *parentWindow_ : nullptr));
        // Cancelled while the dialog was open: the assertion belongs to nobody.
        if (HasCancelled())
            throw AbortLoginException(err::LOGON_CANCELLED, "The login was cancelled.");
        {
            const std::lock_guard lock(stateMutex_);
            assertion_ = std::move(assertion);
        }
    } catch (const fido::webauthnlib::WebAuthnAssertCancelException&) {
        logging::debug("End-User cancel assertion");
        // A user who dismisses the dialog cancels the whole validator: the options are dropped,
        // and the caller sees the same LOGON_CANCELLED as after a Cancel from another thread.
        Cancel();
        throw AbortLoginException(err::LOGON_CANCELLED, "The login was cancelled.");
    } catch (const fido::webauthnlib::WebAuthnLibException& e) {
        // The library's code reaches the caller, while its text is replaced by the generic one.
        throw AbortLoginException(e.getCode(), kInternalErrorText);
    } catch (const AbortLoginException&) {
        // Keeps the LOGON_CANCELLED thrown inside this try from being turned into an internal
        // error by the handlers below.
        throw;
    } catch (const std::exception& e) {
        logging::error("Unhandled exception on get assertion '", e.what(), "'");
        throw AbortLoginException(err::QV_VALIDATION_INTERNAL_ERROR, kInternalErrorText);
    } catch (...) {
        logging::error("Unhandled exception on get assertio .");
        throw AbortLoginException(err::QV_VALIDATION_INTERNAL_ERROR, kInternalErrorText);
    }
    step_.store(WaitingForAuth);
    return Ready;
}

int FIDO2WebAuthnValidator::_finish()
{
    // This share keeps the assertion alive through the request even if Cancel empties assertion_
    // meanwhile.
    const std::shared_ptr<const fido::Assertion> assertion = _assertion();
    if (!assertion)
        throw AbortLoginException(err::QV_VALIDATION_INTERNAL_ERROR,
                                  "No fido2 asserted data to do the assert_finish");
    try {
        // A replaced attempt does not wait for the server's verdict.
        _cancellableRequest([&] { _do_assert_finish(*assertion); });
    } catch (const AbortLoginException&) {
        throw;
    } catch (const Exception& e) {
        // Changes only the exception's type; the code and text of the failed server step are kept.
        throw AbortLoginException(e.getCode(), e.what());
    }
    return Done;
}

fido::webauthn::AssertBeginResponse FIDO2WebAuthnValidator::_do_assert_begin()
{
    return fido::requestAssertionOptions(user_->getLogonName());
}

fido::Assertion FIDO2WebAuthnValidator::_do_get_assertion(
    const fido::webauthn::AssertBeginResponse& options, HWND parent)
{
    return fido::webauthnlib::WebAuthNWrapper::get_instance().get_assertion(options, parent);
}

void FIDO2WebAuthnValidator::_do_assert_finish(const fido::Assertion& assertion)
{
    fido::verifyAssertion(user_->getLogonName(), assertion);
}

void FIDO2WebAuthnValidator::_clear_internal_state()
{
    // The moves below leave both members null, so a repeated call, as when _assert cancels after
    // an outside Cancel, finds nothing to drop.
    std::shared_ptr<const fido::webauthn::AssertBeginResponse> options;
    std::shared_ptr<const fido::Assertion> assertion;
    {
        const std::lock_guard lock(stateMutex_);
        options = std::move(options_);
        assertion = std::move(assertion_);
    }
    // Wiped here, outside the lock, when no call holds a share any more.
}

// The pointer is copied under the lock, but the object behind it is const, so the caller may read
// it without the lock.
std::shared_ptr<const fido::webauthn::AssertBeginResponse> FIDO2WebAuthnValidator::_options() const
{
    const std::lock_guard lock(stateMutex_);
    return options_;
}

std::shared_ptr<const fido::Assertion> FIDO2WebAuthnValidator::_assertion() const
{
    const std::lock_guard lock(stateMutex_);
    return assertion_;
}

}  // namespace nc
