// The tile's last hand-out: what a GetSerialization handed Windows (the block's attempt and
// account, the kept credentials a logon used, the password it carried), kept until the
// ReportResult that answers it takes it; and what a refusal of such a block drops, whichever
// attempt is the tile's by then.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "identity/windows_user/same_user.h"
#include "identity/windows_user/windows_user.h"
#include "mfa/mfa_credential.h"
#include "platform/lsa_logon.h"
#include "runtime/log.h"
#include "storage/ncrypt/biometric_secret.h"
#include "tiles/field_ids.h"

namespace kestrov {

void MFACredential::_recordHandOut(HandOut::Kind kind, nc::SecureWString password,
                                   nc::SecureWString oldPassword)
{
    auto handOut = std::make_shared<HandOut>();
    handOut->kind = kind;
    handOut->attempt = _attempt();
    handOut->user = handOut->attempt->user();
    // Taken now, as the block leaves: the tile's state may be another attempt's by the time the
    // result comes.
    if (kind == HandOut::Kind::Logon) handOut->secrets = _secretsOfLogon();
    if (kind == HandOut::Kind::ChangeRequest && handOut->user) {
        // The old password the request carried (typed, or kept on the user by a change's first
        // step or a finger): a refusal drops it, whichever attempt is the tile's by then.
        handOut->oldPassword = std::move(oldPassword);
        handOut->secrets = _secretsOfChangeRequest();
    }
    handOut->secondFactor = _have2FA();
    handOut->userPassword = _hasUserPassword();
    handOut->password = std::move(password);
    const std::lock_guard lock(handOutMutex);
    lastHandOut = std::move(handOut);
}

bool MFACredential::_handedOutChangeRequest() const
{
    const std::lock_guard lock(handOutMutex);
    return lastHandOut && lastHandOut->kind == HandOut::Kind::ChangeRequest;
}

std::shared_ptr<HandOut> MFACredential::_takeHandOut()
{
    const std::lock_guard lock(handOutMutex);
    return std::exchange(lastHandOut, nullptr);
}

std::shared_ptr<const HandOut> MFACredential::_answeredHandOut() const
{
    const AttemptCall* call = AttemptCall::of(this);
    return call != nullptr ? call->answering : nullptr;
}

void MFACredential::_dropHandedOutPassword(const HandOut& handOut)
{
    if (!handOut.user) return;
    // Only the password the block carried: one put on the user since stays.
    const nc::SecureWString held = handOut.user->GetPasswordFor(id);
    if (held.empty()) return;
    if (handOut.kind == HandOut::Kind::ChangeRequest) {
        // The request's old and new passwords go together, so that the change screen asks for
        // both again.
        if (held.view() == handOut.oldPassword.view()) handOut.user->ForgetPasswordsOf(id);
        return;
    }
    if (held.view() == handOut.password.view()) handOut.user->SetPassword(nc::SecureWString());
}

void MFACredential::_dropRefusedCredentials(const HandOut& refused, NTSTATUS ntsStatus)
{
    if (refused.used(HandOut::PasswordOnUser)) _dropHandedOutPassword(refused);
    // A password Windows refused leaves storage wherever the block took it from: one typed (into
    // this tile or another) that is also the text kept for the account's biometric logon would
    // otherwise be sent again by its next finger. A password may be kept from before the
    // configuration turned its keeping off, so storage is asked whatever the configuration says.
    _dropStoredPassword(refused, ntsStatus);
}

void MFACredential::_dropStoredPassword(const HandOut& refused, NTSTATUS ntsStatus)
{
    // Only an answer about the password itself: a locked, disabled or restricted account says
    // nothing of it, and the password stays for when the account may sign in again.
    if (!refused.user || (ntsStatus != STATUS_LOGON_FAILURE && ntsStatus != STATUS_WRONG_PASSWORD))
        return;
    // Each later finger, face or unlock within the interval would send the refused password
    // again, one more bad password towards the account's lockout: it leaves storage, and the
    // account waits for a password sign-in to keep the new one. A password kept since (a password
    // sign-in meanwhile) is not the one Windows refused and stays. Runs under no tile lock: the
    // data store may wait.
    const std::string name = refused.user->GetQualifiedName();
    try {
        // A change request carried the stored password as its old one.
        const nc::SecureWString& sent = refused.kind == HandOut::Kind::ChangeRequest
                                            ? refused.oldPassword
                                            : refused.password;
        if (sent.empty()) return;
        if (ncryptutil::DeleteUserBiometricSecretIf(refused.user->sid, sent))
            nc::logging::info("Windows refused the password kept for biometric logon of '", name,
                              "': it is deleted");
        else if (refused.used(HandOut::StoredPassword) || refused.used(HandOut::BiometricPassword))
            nc::logging::info("The password kept for biometric logon of '", name,
                              "' is not the one Windows refused: it stays");
    } catch (const std::exception& e) {
        nc::logging::error("The password kept for biometric logon of '", name,
                           "' that Windows refused could not be deleted: ", e.what());
    }
}

void MFACredential::_offerOldPasswordField()
{
    // Every later Submit of a change screen that went by the dropped password would send an
    // empty one: field 12 asks for it. Asked only in the tile's account's state.
    constexpr DWORD kPassword = toIndex(FieldId::Password);
    if (!_shownWithout(kPassword, toIndex(FieldId::NewPassword))) return;
    SetStringValueInternal(kPassword, reinterpret_cast<LPCWSTR>(u""), true);
    setFieldState(kPassword, CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE, true);
    _setFieldFocus(kPassword);
}

bool MFACredential::_laidOutWithout(DWORD field)
{
    if (_isChangePasswordState()) return false;
    return _shownWithout(field, toIndex(FieldId::Submit));
}

bool MFACredential::_shownWithout(DWORD hidden, DWORD shownField)
{
    CREDENTIAL_PROVIDER_FIELD_STATE hiddenState = CPFS_HIDDEN;
    CREDENTIAL_PROVIDER_FIELD_STATE shownState = CPFS_HIDDEN;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_NONE;
    return SUCCEEDED(GetFieldStateInternal(hidden, &hiddenState, &interactive)) &&
           SUCCEEDED(GetFieldStateInternal(shownField, &shownState, &interactive)) &&
           hiddenState == CPFS_HIDDEN && shownState != CPFS_HIDDEN;
}

void MFACredential::_redrawFirstFactor()
{
    uiManager._startTransactionalMode();
    const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
    _configureFirstFactor();
}

void MFACredential::_offerDroppedFirstFactorOf(const HandOut& refused)
{
    _onCurrentAttemptOf(refused.user, "The field of the refused credentials could not be offered: ",
                        [this] { _offerDroppedFirstFactor(); });
}

void MFACredential::_onCurrentAttemptOf(const std::shared_ptr<User>& account, const char* failure,
                                        const std::function<void()>& work)
{
    if (!account) return;
    _onCurrentAttempt(failure, [&] {
        const std::shared_ptr<User> user = _attempt()->user();
        if (user && sameWindowsUser(*user, *account)) work();
    });
}

void MFACredential::_onCurrentAttempt(const char* failure, const std::function<void()>& work)
{
    // `work` is the current attempt's drawing: it runs on that record (its user), under the
    // layout lock. Its frame is the caller's call of the tile, or one of its own, which runs what
    // the work leaves for after the lock once the lock is let go.
    const AttemptCall own(*this);
    const std::lock_guard layout(layoutMutex);
    AttemptCall* frame = AttemptCall::of(this);
    const std::shared_ptr<MFAAttempt> current = currentAttempt;
    if (frame == nullptr || !current) return;
    const std::shared_ptr<MFAAttempt> answering = std::exchange(frame->attempt, current);
    try {
        work();
    } catch (const std::exception& e) {
        nc::logging::error(failure, e.what());
    }
    frame->attempt = answering;
}

std::uint32_t MFACredential::_secretsOfChangeRequest()
{
    const std::shared_ptr<User> tileUser = getUser();
    return tileUser && !tileUser->GetPasswordFor(id).empty() ? HandOut::PasswordOnUser : 0u;
}

std::uint32_t MFACredential::_secretsOfLogon()
{
    const std::shared_ptr<User> tileUser = getUser();
    return tileUser && !tileUser->GetPasswordFor(id).empty() ? HandOut::PasswordOnUser : 0u;
}

}  // namespace kestrov
