// The change-password state of the multi-factor tile: the way in after Windows asked for a new
// password, a selection's way into a state that holds, and the way out after the change
// succeeded. The state itself lives with the provider, which ends it at every new enumeration of
// the tiles (GetCredentialCount) and after an accepted change, and then tells its tiles
// (changePasswordStateEnded): no screen stays on the change road once the state is gone.
//
// Who orders what: the state is read only by the base's entries (a selection, a typed name, a
// finger or face, GetSerialization, a result, the state's start and end), under layoutMutex;
// the tile kind is then asked what it shows (_showInChangeState) and never reads the state
// itself. A selection or a typed name reads it once, in the hold in which it draws. A finger
// looks once before its identification replaces anything (_lookForIdentification: the road, the
// account, the attempt, the selection it came under, the account's epoch) and reads storage
// with no lock held; its drawing (_drawIdentified) judges that look again in the hold in which
// it draws and starts what follows, and draws nothing where the epoch, the attempt or the
// selection moved. Every screen of the state, the card tiles' notices included, is laid out
// through _layOutChangeStateScreen, which marks the attempt's record with the account whose
// state it shows. The state's end is let go by the provider first, and each live tile then looks
// at its current attempt under the same lock. So a selection or a finger that comes while the
// state ends either drew its screen of the state before the tile looks (and is laid out anew) or
// came after it was gone (and draws a logon's screen, or nothing).
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "environment/environment.h"
#include "identity/windows_user/logon_situation.h"
#include "identity/windows_user/same_user.h"
#include "identity/windows_user/windows_user.h"
#include "mfa/mfa_credential.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "storage/ncrypt/biometric_secret.h"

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

HRESULT MFACredential::_layOutChangeStateScreen(const std::function<HRESULT()>& draw,
                                                std::shared_ptr<User> account)
{
    const std::lock_guard layout(layoutMutex);
    _attempt()->markLaidOutForChange(account ? std::move(account) : getUser());
    return draw ? draw() : _applyChangePasswordStateScreen();
}

MFACredential::ChangeStateRoad MFACredential::_drawByChangeState(
    const std::function<void()>& inState, const std::function<void()>& outside)
{
    const std::lock_guard layout(layoutMutex);
    if (_lookAtChangeState().tilesAccount) {
        _layOutChangeStateScreen([&] {
            inState();
            return S_OK;
        });
        return ChangeStateRoad::InState;
    }
    // The entry came for a screen of a state that is gone (a finger on a change screen whose
    // change was accepted meanwhile): it draws nothing of its own.
    if (_attempt()->laidOutForChange()) return ChangeStateRoad::Ended;
    outside();
    return ChangeStateRoad::Outside;
}

MFACredential::IdentificationLook MFACredential::_lookForIdentification(
    const std::string& sid, std::optional<std::uint64_t> selection)
{
    const std::lock_guard layout(layoutMutex);
    IdentificationLook look;
    // The selection the finger came under, where it still stands: none where LogonUI
    // deselected the tile (or selected it anew) since the event.
    if (selection && isSelectedAs(*selection)) look.selection = selection;
    look.attempt = _attempt();
    look.epoch = _changeStateEpochOf(sid);
    const ChangeStateLook state = _lookAtChangeState();
    const std::shared_ptr<User> shown = look.attempt->laidOutForChange();
    // The road goes by the state and the identified account, not by whom the tile happened to
    // show: the tile for anyone answers the change of whichever account's state holds (its
    // own finger opens the change screen, another's did not match).
    if (state.tilesAccount || (state.account && sidMode == SidMode::OtherUser) ||
        (shown && state.account && sameWindowsUser(*shown, *state.account))) {
        look.road = ChangeStateRoad::InState;
        look.account = state.account;
    } else if (shown) {
        // A change screen whose state has ended: its end lays it out anew.
        look.road = ChangeStateRoad::Ended;
    }
    return look;
}

std::optional<MFACredential::ChangeStateRoad> MFACredential::_drawIdentified(
    const IdentificationLook& look, const std::string& sid, const std::function<void()>& inState,
    const std::function<void()>& outside)
{
    const std::lock_guard layout(layoutMutex);
    // LogonUI deselected the tile since the finger came (its reset follows the record's write,
    // under this lock), or the attempt the finger looked at was replaced: nothing is drawn and
    // nothing started. Judged in the hold in which the drawing starts what it starts.
    if (!look.selection || !isSelectedAs(*look.selection) || _attempt() != look.attempt)
        return std::nullopt;
    // The account's state started or ended since the finger looked: what it read may be the
    // password a change replaced, or the logon's where the change's is wanted now.
    if (_changeStateEpochOf(sid) != look.epoch) return ChangeStateRoad::Ended;
    switch (look.road) {
    case ChangeStateRoad::InState:
        _layOutChangeStateScreen(
            [&] {
                inState();
                return S_OK;
            },
            look.account);
        return ChangeStateRoad::InState;
    case ChangeStateRoad::Outside:
        outside();
        return ChangeStateRoad::Outside;
    case ChangeStateRoad::Ended: break;
    }
    return ChangeStateRoad::Ended;
}

bool MFACredential::_isStillRight(const StorageRead& read)
{
    if (_changeStateEpochOf(read.sid) != read.epoch) return false;
    try {
        return ncryptutil::HoldsUserBiometricSecret(read.sid, read.password);
    } catch (const std::exception& e) {
        nc::logging::error("Storage could not tell whether it still holds a kept password: ",
                           e.what());
        return false;
    }
}

std::uint64_t MFACredential::_changeStateEpochOf(const std::string& sid)
{
    return owner_ != nullptr ? owner_->changeStateEpochOf(sid) : 0;
}

HRESULT MFACredential::_startChangePasswordState()
{
    const std::lock_guard layout(layoutMutex);
    const HRESULT hr = _enterChangePasswordState();
    if (FAILED(hr)) return hr;
    // The state is this account's from now on, also when it was another's: Windows has just
    // asked this one for a new password, and the other's screens of the state are laid out anew
    // once the lock is let go.
    const ChangeStateLook look = _lookAtChangeState();
    if (owner_ != nullptr && !look.tilesAccount) {
        owner_->enterOnUserChangePasswordState(getUser());
        if (look.account)
            _afterTileLocks([owner = owner_, ended = look.account] {
                owner->changePasswordStateEnded(ended);
            });
    }
    return S_OK;
}

std::optional<HRESULT> MFACredential::_joinChangePasswordState()
{
    const std::lock_guard layout(layoutMutex);
    const ChangeStateLook look = _lookAtChangeState();
    if (!look.account) return std::nullopt;
    _betweenChangeStateLookAndEntry();
    return _showInChangeState(look);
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
    if (!account) return;
    _onCurrentAttempt("The screen after the password change could not be laid out: ", [&] {
        const std::shared_ptr<User> shown = _attempt()->laidOutForChange();
        if (!shown || !sameWindowsUser(*shown, *account)) return;
        // The state of the same account may hold again (another "must change"): the screen
        // stays. Another account's state does not keep this screen.
        const ChangeStateLook look = _lookAtChangeState();
        if (look.account && sameWindowsUser(*look.account, *account)) return;
        nc::logging::info("The password change state is over: the change screen is laid out for"
                          " a logon");
        _resetCredential();
        // A tile LogonUI does not show selected lays nothing out and starts nothing (no load,
        // no listening): its next selection does. The selection is the tile kind's own code:
        // it runs once the layout lock is let go, and reads the state anew.
        _selectAnewAfterLocks();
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
