// The biometric tile: its identity by mode, the selection and deselection, the links, the first
// factor, the change-password state, the result, and the teardown.
#include "credentials/biometric_credential.h"

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "com/com_guard.h"
#include "devices/biometrics/session.h"
#include "environment/environment.h"
#include "identity/windows_user/windows_user.h"
#include "idp/authenticator.h"
#include "loginflow/flow/login_flow_resolver.h"
#include "platform/lsa_logon.h"
#include "platform/ole32.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "storage/preferences.h"
#include "tiles/field_ids.h"
#include "tiles/offered_link.h"

namespace kestrov {
namespace {

using biometrics::winbio::DeviceType;

constexpr DWORD kPassword = toIndex(FieldId::Password);
constexpr DWORD kMethods = toIndex(FieldId::SecondFactorMethods);
constexpr DWORD kBiometricAction = toIndex(FieldId::BiometricAction);

constexpr int kUsePasswordFirstMessage = 140;
constexpr int kChangedPasswordMessage = 138;

// What differs between the kinds of sensor.
struct ModeRow {
    int title;
    UINT image;
    nc::LastUsedAuthenticationMethod method;
};

ModeRow modeRow(DeviceType mode)
{
    switch (mode) {
    case DeviceType::Fingerprint:
        return {100, 120, nc::kBiometricFingerprint};  // "Fingerprint"
    case DeviceType::Facial:
        return {99, 121, nc::kBiometricFacial};  // "Face"
    }
    return {98, 120, nc::kBiometricFingerprint};  // "Biometric"
}

}  // namespace

BiometricCredential::BiometricCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                                         CredentialOwner* owner, std::shared_ptr<User> user,
                                         DeviceType mode)
    : MFACredential(cpus, flags, owner, std::move(user)), mode_(mode)
{
}

BiometricCredential::~BiometricCredential()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    _endBiometrics();
    try {
        _forgetPasswordFromStorage();
    } catch (const std::exception& e) {
        nc::logging::error("std::exception caught: ", e.what());
    }
}

void BiometricCredential::_endBiometrics() noexcept
{
    try {
        // From here on nothing starts listening and events are dropped.
        going.store(true);
        nc::AsyncTask task;
        {
            const std::lock_guard lock(listeningTaskMutex);
            task = std::move(listeningTask);
        }
        // Joined without the lock: a completion on the framework's thread may be asking for a
        // restart meanwhile, and the task may be waiting for that thread.
        task.join();
        // From here on a close the tile asked for runs none of its actions.
        _closeStopGate();
        std::shared_ptr<biometrics::winbio::Session> released;
        {
            const std::lock_guard lock(sessionMutex);
            released = std::move(session);
        }
        // A callback running on the framework's thread (an identification stopping the
        // listening, say) holds references of its own to the session, which would otherwise
        // outlast this one and end the session on that thread, with the tile gone under the
        // callback. Clearing the callback waits for the one that runs and for its completion to
        // let go of the session (on the framework's thread itself it is this call's caller and
        // is not waited for), and lets no other reach the tile.
        if (released) released->ClearCallback();
        // The session's destructor stops listening and waits until the framework closed it; the
        // events it still delivers meanwhile find no callback.
        released.reset();
    } catch (const std::exception& e) {
        nc::logging::error("std::exception caught: ", e.what());
    } catch (...) {
        nc::logging::error("Unknown exception caught");
    }
    _child_finalization();
}

// ---- Identity -----------------------------------------------------------------------------------

UINT BiometricCredential::_getTileImageId() { return modeRow(mode_).image; }

int BiometricCredential::_getTitleMessageId() { return modeRow(mode_).title; }

nc::LastUsedAuthenticationMethod BiometricCredential::getAuthMethod()
{
    return modeRow(mode_).method;
}

// ---- Password from storage ----------------------------------------------------------------------

void BiometricCredential::_putPasswordFromStorage(const std::shared_ptr<User>& tileUser,
                                                  StorageRead read)
{
    tileUser->SetPassword(read.password, getId());
    passwordRead.keep(std::move(read));
    passwordFromStorage.store(true);
}

void BiometricCredential::_forgetPasswordFromStorage()
{
    // The copy kept for the hand-out's judgement goes with it.
    passwordRead.clear();
    if (!passwordFromStorage.exchange(false)) return;
    if (const std::shared_ptr<User> tileUser = getUser())
        tileUser->SetPassword(nc::SecureWString());
}

void BiometricCredential::_wipeKeptRead() { _forgetPasswordFromStorage(); }

bool BiometricCredential::_keptReadStillRight()
{
    const std::optional<StorageRead> read = passwordRead.get();
    if (!read || !passwordFromStorage.load() || _isStillRight(*read)) return true;
    nc::logging::info("The password a finger took from storage is no longer the account's (its"
                      " change state moved on, or storage no longer keeps it): nothing is sent,"
                      " the tile listens again");
    _onCurrentAttempt("The tile could not listen again: ", [&] {
        // A finger since put another password on the user: that one stays for its own hand-out.
        if (!passwordRead.dropIf(*read)) return;
        _forgetPasswordFromStorage();
        // A change screen stays and listens for the old password; a logon's screen that went by
        // the password starts a new attempt, which listens.
        if (!_attempt()->laidOutForChange()) _resetCredential();
        _startBiometricOnBackground();
    });
    return false;
}

std::uint32_t BiometricCredential::_secretsOfLogon()
{
    const std::uint32_t secrets = MFACredential::_secretsOfLogon();
    // The password on the user is the one this tile took from storage.
    if ((secrets & HandOut::PasswordOnUser) != 0 && passwordFromStorage.load())
        return secrets | HandOut::BiometricPassword;
    return secrets;
}

std::uint32_t BiometricCredential::_secretsOfChangeRequest()
{
    const std::uint32_t secrets = MFACredential::_secretsOfChangeRequest();
    // The old password the finger supplied on the change screen came from storage.
    if ((secrets & HandOut::PasswordOnUser) != 0 && passwordFromStorage.load())
        return secrets | HandOut::BiometricPassword;
    return secrets;
}

// ---- Selection and links ------------------------------------------------------------------------

HRESULT BiometricCredential::SetSelectedInternal(BOOL* pbAutoLogon)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    if (pbAutoLogon == nullptr) return E_INVALIDARG;
    // Refresh events go back on whatever branch is taken.
    const CredentialOwner::_restoreRefreshUIEvents restore(owner());

    // In its user's change-password state the selection laid out the change screen and listens
    // for the old password already (_showInChangeState).
    if (hasPendingBackgroundTask()) {
        nc::logging::debug("Load Mfas Task is running...");
        return S_OK;
    }
    const std::shared_ptr<User> tileUser = getUser();
    if (tileUser) {
        tileUser->SetPassword(nc::SecureWString());
        passwordFromStorage.store(false);
    }
    if (tileUser && tileUser->HasBiometricEnrolled()) {
        *pbAutoLogon = FALSE;
        _startBiometricOnBackground();
        return S_OK;
    }
    nc::logging::debug("Biometric login not available: user '",
                       tileUser ? tileUser->GetQualifiedName() : std::string(),
                       "' does not have any biometric information on database.");
    _hideBiometricBtn();
    return _setBiometricMessage(kUsePasswordFirstMessage);
}

HRESULT BiometricCredential::SetDeselectedInternal()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    _stopBiometricListening();
    // The password from storage served this tile's attempt only: the same user's password tile
    // packs what is typed there.
    _forgetPasswordFromStorage();
    return MFACredential::SetDeselectedInternal();
}

HRESULT BiometricCredential::UnAdvise()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // From here on no listening starts until LogonUI advises the tile again.
    unadvised.store(true);
    const HRESULT hr = MFACredential::UnAdvise();
    // No finger reaches a tile LogonUI does not hear. The tile stays selected (LogonUI keeps it
    // so through the auto-logon's enumeration): where it listened, or was about to, it listens
    // again when LogonUI advises it.
    bool wasListening = isListening();
    {
        const std::lock_guard lock(listeningTaskMutex);
        wasListening = wasListening || listeningTaskServes;
    }
    if (wasListening) listenOnAdvise.store(true);
    _stopBiometricListening();
    return hr;
}

HRESULT BiometricCredential::Advise(ICredentialProviderCredentialEvents* pcpce)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const HRESULT hr = MFACredential::Advise(pcpce);
    if (FAILED(hr)) return hr;
    unadvised.store(false);
    if (!listenOnAdvise.exchange(false)) return hr;
    const std::optional<std::uint64_t> selection = selectionSequence();
    if (!selection) return hr;
    nc::logging::debug("LogonUI advises the selected tile again: it listens again");
    // A listening that cannot be started shows the device error on its own; Advise succeeded.
    guardedCall([&] {
        std::shared_ptr<MFAAttempt> asked;
        {
            const std::lock_guard layout(layoutMutex);
            asked = _attempt();
        }
        _launchListeningTask(std::move(asked), selection);
        return S_OK;
    });
    return hr;
}

HRESULT BiometricCredential::CommandLinkClickedInternal(DWORD dwFieldID)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId(), " dwFieldID=", dwFieldID);
    if (dwFieldID == kBiometricAction)
        return offersLink(*this, dwFieldID) ? _handleBiometricButton() : S_OK;
    return MFACredential::CommandLinkClickedInternal(dwFieldID);
}

void BiometricCredential::_handleRetryBtnAction()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    nc::getEnvironment().authenticator->InvalidateIsOnlineCache();
    const std::shared_ptr<User> tileUser = getUser();
    if (tileUser) {
        nc::LoginFlow::LoginFlowResolver::getInstance().invalidateLFResolutionForUser(tileUser);
        tileUser->SetPassword(nc::SecureWString());
        passwordFromStorage.store(false);
    }
    _startBiometricOnBackground();
}

// ---- First factor -------------------------------------------------------------------------------

HRESULT BiometricCredential::_showLoadingScreen()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::lock_guard layout(layoutMutex);
    const HRESULT hr = MFACredential::_showLoadingScreen();
    const std::shared_ptr<User> tileUser = getUser();
    if (SUCCEEDED(hr) && tileUser && !tileUser->GetPasswordFor(getId()).empty()) _setHelloUserMsg();
    return S_OK;
}

HRESULT BiometricCredential::_configureFirstFactor()
{
    return setFieldState(kPassword, CPFS_HIDDEN, CPFIS_NONE, true);
}

DWORD BiometricCredential::_getFirstFactorFieldId() { return kMethods; }

bool BiometricCredential::_isFirstFactorCompleted()
{
    const std::shared_ptr<User> tileUser = getUser();
    return tileUser && !tileUser->GetPasswordFor(getId()).empty();
}

void BiometricCredential::_onUIConfigured() {}

// ---- Change-password state ----------------------------------------------------------------------

std::optional<HRESULT> BiometricCredential::_showInChangeState(const ChangeStateLook& look)
{
    // The tile listens for its user's old password; another account's state leaves it
    // listening for a logon.
    if (!look.tilesAccount) return std::nullopt;
    // The change screen listens for the old password; the selection itself succeeded.
    _enterChangePasswordState();
    return S_OK;
}

HRESULT BiometricCredential::_enterChangePasswordState()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    passwordFromStorage.store(false);
    const HRESULT hr = MFACredential::_enterChangePasswordState();
    setFieldState(kPassword, CPFS_HIDDEN, CPFIS_NONE, true);
    // The old password field stays hidden: the user's finger or face supplies it.
    if (SUCCEEDED(hr)) _startBiometricOnBackground();
    return hr;
}

HRESULT BiometricCredential::_serializeChangePassword(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const HRESULT hr = MFACredential::_serializeChangePassword(
        pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    if (const std::shared_ptr<User> tileUser = getUser())
        tileUser->SetPassword(nc::SecureWString());
    passwordFromStorage.store(false);
    // Without a request for Windows (passwords that do not match, an empty one, a failure) the
    // old password is gone again: listen for it.
    if (pcpgsr == nullptr || *pcpgsr != CPGSR_RETURN_CREDENTIAL_FINISHED)
        _startBiometricOnBackground();
    return hr;
}

void BiometricCredential::_offerDroppedOldPassword()
{
    // Windows refused a change whose old password the screen held: on the change road it must be
    // supplied again, by a finger (which finds none kept when the refusal deleted it). A screen
    // that still holds a password (another finger since) keeps it.
    const std::shared_ptr<User> tileUser = getUser();
    if (!tileUser || !tileUser->GetPasswordFor(getId()).empty()) return;
    passwordFromStorage.store(false);
    _startBiometricOnBackground();
}

void BiometricCredential::_offerDroppedFirstFactor()
{
    // Only a screen that went by a password a finger took from storage relies on it; the
    // refusal took it off the user (a password put there since stays, and so does the screen).
    const std::shared_ptr<User> tileUser = getUser();
    if (!passwordFromStorage.load() || !tileUser || !tileUser->GetPasswordFor(getId()).empty())
        return;
    nc::logging::info("Windows refused the password a finger supplied on this screen: the tile"
                      " listens again");
    passwordFromStorage.store(false);
    // The second-factor screen and any load for it were that password's: a new attempt listens
    // (nothing is submitted, no push started, with no password behind it).
    _resetCredential();
    _startBiometricOnBackground();
}

HRESULT BiometricCredential::_reportResultFailed(
    NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, LPWSTR* ppszOptionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // Read first: the failure's bookkeeping resets the tile.
    const bool storedPasswordRefused = ntsStatus == STATUS_LOGON_FAILURE && _attempt()->isValidated();
    HRESULT hr = MFACredential::_reportResultFailed(ntsStatus, ntsSubstatus,
                                                    ppszOptionalStatusText,
                                                    pcpsiOptionalStatusIcon);
    if (!storedPasswordRefused) return hr;
    // The password kept from an earlier sign-in is no longer the account's.
    if (ppszOptionalStatusText != nullptr) {
        CoTaskMemFree(*ppszOptionalStatusText);
        *ppszOptionalStatusText = nullptr;
    }
    hr = _getStatus(ppszOptionalStatusText, pcpsiOptionalStatusIcon,
                    nc::i18n::getMessage(kChangedPasswordMessage), CPSI_ERROR);
    return hr;
}

// ---- Readers ------------------------------------------------------------------------------------

std::shared_ptr<biometrics::winbio::Session> BiometricCredential::_session()
{
    const std::lock_guard lock(sessionMutex);
    return session;
}

bool BiometricCredential::isListening()
{
    const std::shared_ptr<biometrics::winbio::Session> current = _session();
    return current && current->IsListening();
}

std::int32_t BiometricCredential::listeningTaskStatus()
{
    const std::lock_guard lock(listeningTaskMutex);
    return listeningTask.status();
}

}  // namespace kestrov
