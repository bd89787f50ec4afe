// The change-password state of the multi-factor tile: the way in after Windows asked for a new
// password, a selection's way into a state that holds, and the way out after the change
// succeeded. The state itself lives with the provider, which ends it at every new enumeration of
// the tiles (GetCredentialCount) and after an accepted change, and then tells its tiles
// (changePasswordStateEnded): no screen stays on the change road once the state is gone.
//
// Who orders what: every screen of the state is laid out through _layOutChangeStateScreen, which
// marks the attempt's record under layoutMutex; a selection's look at the state and its entry are
// one hold of that lock (_joinChangePasswordState); the state's end is let go by the provider
// first, and each tile then looks at its current attempt under the same lock. So a selection that
// comes while the state ends either marked its attempt before the tile looks (and is laid out
// anew) or looked after the state was gone (and lays out a logon).
#include <memory>
#include <mutex>
#include <optional>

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
    const std::lock_guard layout(layoutMutex);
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
    hr = _layOutChangeStateScreen();
    if (FAILED(hr)) {
        nc::logging::debug("Error trying to apply the password change screen (",
                           static_cast<unsigned long>(hr), ")");
        return hr;
    }
    return S_OK;
}

HRESULT MFACredential::_layOutChangeStateScreen(const std::function<HRESULT()>& draw)
{
    const std::lock_guard layout(layoutMutex);
    _attempt()->markLaidOutForChange();
    return draw ? draw() : _applyChangePasswordStateScreen();
}

HRESULT MFACredential::_startChangePasswordState()
{
    const std::lock_guard layout(layoutMutex);
    const HRESULT hr = _enterChangePasswordState();
    if (FAILED(hr)) return hr;
    // The state is this account's from now on, also when it was another's: Windows has just
    // asked this one for a new password, and the other's tiles fall out of the state.
    if (owner_ != nullptr && !_isChangePasswordState())
        owner_->enterOnUserChangePasswordState(getUser());
    return S_OK;
}

std::optional<HRESULT> MFACredential::_joinChangePasswordState()
{
    const std::lock_guard layout(layoutMutex);
    if (!_isChangePasswordState()) return std::nullopt;
    _betweenChangeStateLookAndEntry();
    nc::logging::debug("logon reported password change required, entering password change state");
    return _enterChangePasswordState();
}

void MFACredential::_betweenChangeStateLookAndEntry() {}

void MFACredential::_afterChangeStateLeft() {}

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
    // Letting it go tells every tile of the provider, this one included: a change screen a new
    // selection laid out since has nothing behind it any more.
    if (owner_ != nullptr && _isChangePasswordState()) {
        owner_->leaveUserChangePasswordState();
        _afterChangeStateLeft();
        owner_->changePasswordStateEnded(tileUser);
    }
    // The state may have ended before (an enumeration), or the tile may have no provider to tell
    // it: its own screen is laid out anew all the same where it went by the state.
    _layOutAnewAfterChange(tileUser);
    return S_OK;
}

void MFACredential::changePasswordStateEnded(const std::shared_ptr<User>& account)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    _layOutAnewAfterChange(account);
}

void MFACredential::_layOutAnewAfterChange(const std::shared_ptr<User>& account)
{
    // Most often no attempt laid out for the state is left, and nothing need be asked. Whether
    // one is is decided again under the lock.
    const auto currentLaidOutForChange = [this] {
        const std::lock_guard layout(layoutMutex);
        return currentAttempt && currentAttempt->laidOutForChange();
    };
    if (!currentLaidOutForChange()) return;
    const AskedLayoutInputs asked(_askLayoutInputs());
    _onCurrentAttemptOf(account, "The screen after the password change could not be laid out: ",
                        [this] {
                            if (_isChangePasswordState() || !_attempt()->laidOutForChange())
                                return;
                            nc::logging::info("The password change state is over: the change"
                                              " screen is laid out for a logon");
                            _resetCredential();
                            // A tile LogonUI does not show selected lays nothing out and starts
                            // nothing (no load, no listening): its next selection does.
                            if (!_isSelected()) return;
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
