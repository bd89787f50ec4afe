// The change-password state of the multi-factor tile: the way in after Windows asked for a new
// password, and the way out after the change succeeded. The state itself lives with the provider,
// which ends it at every new enumeration of the tiles (GetCredentialCount): the tiles of a new
// enumeration start outside it.
#include <memory>
#include <mutex>

#include "environment/environment.h"
#include "identity/windows_user/logon_situation.h"
#include "identity/windows_user/windows_user.h"
#include "mfa/mfa_credential.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"

namespace kestrov {

HRESULT MFACredential::_enterChangePasswordState()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    const std::shared_ptr<User> tileUser = getUser();
    if (!tileUser) return E_FAIL;
    // An error Connect kept for the logon that led here has nothing to say about the change.
    _clearStoredError();

    HRESULT hr = _resetCredential();
    if (FAILED(hr)) {
        nc::logging::error("Error on reset credential (", static_cast<unsigned long>(hr), ")");
        return hr;
    }
    // The old password must be typed into field 12 again; only the change-password scenario
    // keeps the one entered before the second factor. Decided before the screen is laid out,
    // which shows field 12 only where its text is used.
    if (cpus != CPUS_CHANGE_PASSWORD) tileUser->SetPassword(nc::SecureWString());
    tileUser->SetNewPassword(nc::SecureWString());
    _attempt()->markLaidOutForChange();
    hr = _applyChangePasswordStateScreen();
    if (FAILED(hr)) {
        nc::logging::debug("Error trying to apply the password change screen (",
                           static_cast<unsigned long>(hr), ")");
        return hr;
    }
    // The state is this account's from now on, also when it was another's: Windows has just
    // asked this one for a new password, and the other's tiles fall out of the state.
    if (owner_ != nullptr && !_isChangePasswordState())
        owner_->enterOnUserChangePasswordState(tileUser);
    return S_OK;
}

HRESULT MFACredential::_leaveChangePasswordState(const HandOut* accepted)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    const std::shared_ptr<User> tileUser = getUser();
    if (!tileUser) return E_FAIL;
    // Nor does one kept during the change outlive it into the next logon.
    _clearStoredError();

    if (accepted != nullptr) _enrollPasswordReplyData(*accepted);
    tileUser->SetPassword(nc::SecureWString());
    tileUser->SetNewPassword(nc::SecureWString());
    const HRESULT hr = _resetCredential();
    if (FAILED(hr)) {
        nc::logging::error("Error on reset credential (", static_cast<unsigned long>(hr), ")");
        return hr;
    }
    // A new enumeration may have ended the state already, and another account's may have begun.
    if (owner_ != nullptr && _isChangePasswordState()) owner_->leaveUserChangePasswordState();
    // The change is done: a change screen a new selection laid out since has nothing behind it
    // (the reset above left the tile's own attempt none).
    if (accepted != nullptr) _layOutAnewAfterChange(*accepted);
    return S_OK;
}

void MFACredential::_layOutAnewAfterChange(const HandOut& accepted)
{
    // Most often no attempt laid out for the state is left, and nothing need be asked. Whether
    // one is is decided again under the lock.
    const auto currentLaidOutForChange = [this] {
        const std::lock_guard layout(layoutMutex);
        return currentAttempt && currentAttempt->laidOutForChange();
    };
    if (!currentLaidOutForChange()) return;
    const AskedLayoutInputs asked(_askLayoutInputs());
    _onCurrentAttemptOf(accepted, "The screen after the password change could not be laid out: ",
                        [this] {
                            if (_isChangePasswordState() || !_attempt()->laidOutForChange())
                                return;
                            nc::logging::info("The password change is done: the change screen of"
                                              " the new selection is laid out for a logon");
                            _resetCredential();
                            BOOL autoLogon = FALSE;
                            SetSelectedInternal(&autoLogon);
                        });
}

bool MFACredential::_shouldKeepTypedPassword()
{
    // Inside a GetSerialization the answer was taken before the end's lock (_endCall): whether
    // passwordless logon is on asks the biometric framework for its units.
    if (const AttemptCall* call = AttemptCall::of(this); call != nullptr && call->keepsTypedPassword)
        return *call->keepsTypedPassword;
    return util::IsPasswordlessEnabled(cpus) ||
           nc::getEnvironment().configuration.password_bypass_interval != 0;
}

}  // namespace kestrov
