// The biometric tile for anyone: the identified account made the tile's user, the "Cancel" link,
// and the listening screen with the domain line.
#include "credentials/biometric_other_user_credential.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "environment/environment.h"
#include "identity/user_cache/user_manager.h"
#include "identity/windows_user/windows_user.h"
#include "idp/authenticator.h"
#include "loginflow/flow/login_flow_resolver.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"

namespace kestrov {
namespace {

constexpr int kCancelMessage = 125;
constexpr int kUsePasswordFirstMessage = 140;
constexpr int kNotAvailableTryAgainMessage = 154;

std::u16string message(int id) { return nc::utf8ToWide(nc::i18n::getMessage(id)); }

}  // namespace

BiometricOtherUserCredential::BiometricOtherUserCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                                           DWORD flags, CredentialOwner* owner,
                                                           biometrics::winbio::DeviceType mode)
    : BiometricCredential(cpus, flags, owner, std::shared_ptr<User>(), mode)
{
}

BiometricOtherUserCredential::~BiometricOtherUserCredential()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // While this part still lives: the events delivered during teardown reach its overrides.
    _endBiometrics();
}

void BiometricOtherUserCredential::_dropUser()
{
    const std::lock_guard identifying(identificationMutex);
    _forgetPasswordFromStorage();
    setUser(nullptr);
}

HRESULT BiometricOtherUserCredential::SetSelectedInternal(BOOL* pbAutoLogon)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    if (pbAutoLogon == nullptr) return E_INVALIDARG;
    const CredentialOwner::_restoreRefreshUIEvents restore(owner());

    // In an account's change state the selection laid out that account's change screen already
    // (_showInChangeState). Outside it, the tile listens for any finger: the finger decides.
    {
        // An identification that is under way starts its load before the user can go.
        const std::lock_guard identifying(identificationMutex);
        if (hasPendingBackgroundTask()) {
            nc::logging::debug("Load Mfas Task is running...");
            return S_OK;
        }
        _dropUser();
    }
    _startBiometricOnBackground();
    return S_OK;
}

std::optional<HRESULT> BiometricOtherUserCredential::_showInChangeState(
    const ChangeStateLook& look)
{
    if (!look.account) return std::nullopt;
    // Selected while an account's password must change, the tile takes that account (whoever
    // it showed before, or nobody), enters the state and listens for his old password: his
    // finger supplies it, another account's did not match, and nobody else signs in here
    // while the state holds.
    if (!look.tilesAccount) {
        _forgetPasswordFromStorage();
        if (!setUser(look.account)) return std::nullopt;
    }
    nc::logging::debug("logon reported password change required, entering password change state");
    // The selection answers what the entry answers.
    return _enterChangePasswordState();
}

std::u16string BiometricOtherUserCredential::_getRetryButtonTitle()
{
    return glyphs::retryArrow() + message(kCancelMessage);
}

void BiometricOtherUserCredential::_onUIConfigured()
{
    _cleanAndHideMessage(toIndex(FieldId::UsernameText));
}

void BiometricOtherUserCredential::_handleRetryBtnAction()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    {
        // The load of an identified user runs on that user: the tile keeps him until it ended.
        const std::lock_guard identifying(identificationMutex);
        if (hasPendingBackgroundTask()) {
            nc::logging::debug("Load Mfas Task is running...");
            return;
        }
        if (const std::shared_ptr<User> tileUser = getUser()) {
            nc::LoginFlow::LoginFlowResolver::getInstance().invalidateLFResolutionForUser(tileUser);
            _dropUser();
        }
    }
    nc::getEnvironment().authenticator->InvalidateIsOnlineCache();
    _resetCredential();
    _startBiometricOnBackground();
}

bool BiometricOtherUserCredential::_checkIdentifiedSIDAndValidateUser(const std::string& sid)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::u16string errorText = glyphs::warning() + message(kNotAvailableTryAgainMessage);
    std::u16string shown;
    try {
        const std::shared_ptr<User> identified =
            nc::win::UserManager::getInstance().getUserFromSid(sid);
        _dropUser();
        setUser(identified);
        if (identified->HasBiometricEnrolled()) return true;

        nc::logging::debug("Passwordless login not available: user '", sid,
                           "' does not have any biometric information on database.");
        {
            // On the framework's thread: field changes go through the layout lock, which the
            // session's calls below must not hold.
            const std::lock_guard layout(layoutMutex);
            _setUserFieldText(_helloText(identified->GetQualifiedName()));
            _setBiometricMessage(kUsePasswordFirstMessage);
        }
        _stopBiometricListening();
        _hideBiometricBtn();
        {
            const std::lock_guard layout(layoutMutex);
            _toggleRetryBtn(true);
        }
        return false;
    } catch (const nc::Exception& e) {
        nc::logging::error("Error when validating identified user. Exception caught:", e.what());
        shown = errorText + u"\n" + nc::utf8ToWide(translateStatus(e.getCode()));
    } catch (const std::exception& e) {
        nc::logging::error("Unexpected exception caught. Biometric not available at this moment:",
                           e.what());
        shown = errorText;
    } catch (...) {
        nc::logging::error("Unexpected error caught. Biometric not available at this moment");
        shown = errorText;
    }
    _dropUser();
    _resetCredential();
    _setBiometricMessage(shown);
    _stopBiometricAndShowButton();
    return false;
}

HRESULT BiometricOtherUserCredential::_setListeningScreen()
{
    const HRESULT hr = BiometricCredential::_setListeningScreen();
    if (FAILED(hr)) return hr;
    // On the listening task: field changes go through the layout lock, as LogonUI's thread may be
    // rebuilding the fields meanwhile.
    const std::lock_guard layout(layoutMutex);
    return _showDomainInfo();
}

}  // namespace kestrov
