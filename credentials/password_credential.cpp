// The password tile: field 12 as the first factor, and the reuse of the protected stored password
// within the password bypass interval on an unlock.
#include "credentials/password_credential.h"

#include <cstdint>
#include <optional>
#include <utility>

#include "environment/environment.h"
#include "identity/windows_user/logon_situation.h"
#include "identity/windows_user/windows_user.h"
#include "loginflow/grace_period_state/grace_period_state.h"
#include "loginflow/intervals/bypass_intervals.h"
#include "platform/lsa_logon.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "storage/ncrypt/biometric_secret.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"

namespace kestrov {
namespace {

const DWORD kPassword = toIndex(FieldId::Password);
const DWORD kSubmit = toIndex(FieldId::Submit);
constexpr UINT kPasswordTileImage = 108;
constexpr int kUsePasswordToEnableMessage = 126;

}  // namespace

PasswordCredential::PasswordCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                                       CredentialOwner* owner, std::shared_ptr<User> user)
    : MFACredential(cpus, flags, owner, std::move(user))
{
}

PasswordCredential::~PasswordCredential()
{
    // The load runs on this object; it must end before any part of the tile goes.
    _child_finalization();
}

UINT PasswordCredential::_getTileImageId() { return kPasswordTileImage; }

bool PasswordCredential::_hasUserPassword() { return !storedPasswordReused.load(); }

nc::LastUsedAuthenticationMethod PasswordCredential::getAuthMethod() { return nc::kPassword; }

DWORD PasswordCredential::_getFirstFactorFieldId() { return kPassword; }

bool PasswordCredential::_isFirstFactorCompleted()
{
    if (!uiManager.GetValueFromField(kPassword).empty()) return true;
    const std::shared_ptr<User> tileUser = getUser();
    return tileUser && !tileUser->GetPasswordFor(getId()).empty();
}

std::optional<HRESULT> PasswordCredential::_showInChangeState(const ChangeStateLook&)
{
    return std::nullopt;
}

HRESULT PasswordCredential::_enterChangePasswordState()
{
    storedPasswordReused.store(false);
    return MFACredential::_enterChangePasswordState();
}

void PasswordCredential::_onUIConfigured() {}

void PasswordCredential::_onMFALoadedInBackground() {}

bool PasswordCredential::_passwordBypassApplies()
{
    return nc::getEnvironment().configuration.password_bypass_interval > 0 && _have2FA() &&
           !_isSeedCachingPending() && !nc::grace_period::isGracePeriodActive();
}

bool PasswordCredential::_isWithinPasswordBypassInterval()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    if (!_passwordBypassApplies()) return false;
    const std::shared_ptr<User> tileUser = getUser();
    if (!util::IsUnlockScenario(cpus, tileUser)) {
        nc::logging::debug(
            "Password bypass interval won't be validated because we are not on a unlock scenario "
            "or the session was invalidated. No special action was taken.");
        return false;
    }
    const bool within = nc::Interval::IsWithinPasswordBypassInterval(*tileUser);
    if (within)
        nc::logging::info(
            "User is within the valid password bypass time interval. User can login using only "
            "the MFA.");
    return within;
}

HRESULT PasswordCredential::_configureFirstFactor()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::shared_ptr<User> tileUser = getUser();
    // A password taken from storage serves only the layout that took it: a new layout starts
    // from the typed password again, so the stored one must not linger on the user either (it
    // would win over field 12 when the credential is packed).
    _forgetStoredPassword();

    if (tileUser && _isWithinPasswordBypassInterval() && tileUser->HasBiometricEnrolled()) {
        // The epoch before the read: a change that starts or ends meanwhile moves it on.
        const std::uint64_t epoch = _changeStateEpochOf(tileUser->sid);
        // Wiped when it leaves scope, on every path.
        nc::SecureWString stored = ncryptutil::LoadUserBiometricSecret(tileUser->sid);
        if (!stored.empty()) {
            storedRead.keep(StorageRead{tileUser->sid, stored, epoch});
            tileUser->SetPassword(stored, getId());
            storedPasswordReused.store(true);
            return setFieldState(kPassword, CPFS_HIDDEN, CPFIS_NONE, true);
        }
    }

    if (_passwordBypassApplies())
        _addAlertMessage(kUsePasswordToEnableMessage, glyphs::lightBulb());
    HRESULT hr = setFieldState(kPassword, CPFS_DISPLAY_IN_SELECTED_TILE, true);
    if (SUCCEEDED(hr)) hr = uiManager.SetFieldSubmitButton(kSubmit, kPassword);
    return hr;
}

void PasswordCredential::_forgetStoredPassword()
{
    // The copy kept for the hand-out's judgement goes with it.
    storedRead.clear();
    if (!storedPasswordReused.exchange(false)) return;
    if (const std::shared_ptr<User> tileUser = getUser())
        tileUser->SetPassword(nc::SecureWString());
}

bool PasswordCredential::_keptReadStillRight()
{
    const std::optional<StorageRead> read = storedRead.get();
    if (!storedPasswordReused.load() || !read || _isStillRight(*read)) return true;
    nc::logging::info("The stored password this screen reuses is no longer the one kept: nothing"
                      " is sent, the first factor is laid out afresh");
    _onCurrentAttempt("The first factor could not be laid out afresh: ",
                      [this] { _offerDroppedFirstFactor(); });
    return false;
}

std::uint32_t PasswordCredential::_secretsOfLogon()
{
    const std::uint32_t secrets = MFACredential::_secretsOfLogon();
    return storedPasswordReused.load() ? secrets | HandOut::StoredPassword : secrets;
}

void PasswordCredential::_dropRefusedCredentials(const HandOut& refused, NTSTATUS ntsStatus)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    MFACredential::_dropRefusedCredentials(refused, ntsStatus);
    // Windows refused the stored password: the next unlock asks for the typed one.
    if (refused.used(HandOut::StoredPassword) && ntsStatus == STATUS_LOGON_FAILURE && refused.user)
        nc::Interval::DeletePasswordLoginInterval(*refused.user);
}

void PasswordCredential::_wipeKeptRead() { _forgetStoredPassword(); }

HRESULT PasswordCredential::SetDeselectedInternal()
{
    _forgetStoredPassword();
    return MFACredential::SetDeselectedInternal();
}

void PasswordCredential::_offerDroppedOldPassword() { _offerOldPasswordField(); }

void PasswordCredential::_offerDroppedFirstFactor()
{
    // Only a layout that took the stored password hid field 12; it lays the first factor out
    // afresh, which no longer finds the interval the refusal ended.
    if (!storedPasswordReused.load()) return;
    _forgetStoredPassword();
    // A loading or error screen gets field 12 from its own layout, which no longer finds the
    // interval.
    if (_laidOutWithout(kPassword)) _redrawFirstFactor();
}

}  // namespace kestrov
