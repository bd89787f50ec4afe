// How GetSerialization ends an attempt that signs nobody in with the typed password: a refused
// second factor hands Windows a logon it will reject, an aborted attempt shows why and restarts
// the tile, and a stale one shows the time-out over the loading screen.
#include "environment/environment.h"
#include "loginflow/login_result_notification.h"
#include "identity/windows_user/windows_user.h"
#include "mfa/mfa_credential.h"
#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "storage/memory_prefs.h"

namespace kestrov {

namespace {

constexpr int kTimedOutMessage = 68;

}  // namespace

bool MFACredential::_shouldNotifyIdp(std::int32_t code) noexcept
{
    return !nc::err::isConnectivityError(code) && code != nc::err::QV_AUTH_OFFLINE_NOT_FOUND;
}

HRESULT MFACredential::_failLogin(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR*,
                                  CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    const HRESULT hr = _serializeCredentials(pcpcs, true);
    if (SUCCEEDED(hr)) {
        *pcpsiOptionalStatusIcon = CPSI_SUCCESS;
        *pcpgsr = CPGSR_RETURN_CREDENTIAL_FINISHED;
        // Windows' refusal of it is this attempt's to book (aborted for its own account, and the
        // tile restarts while the attempt is still the tile's); nothing else it could answer
        // counts.
        _recordHandOut(HandOut::Kind::FailingLogon);
    }
    return hr;
}

HRESULT MFACredential::_abortLogin(int errorCode,
                                   CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                   CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*,
                                   LPWSTR* ppszOptionalStatusText,
                                   CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    const std::shared_ptr<User> tileUser = getUser();
    *pcpgsr = CPGSR_NO_CREDENTIAL_FINISHED;
    HRESULT hr = _getStatus(ppszOptionalStatusText, pcpsiOptionalStatusIcon,
                            translateStatus(errorCode), CPSI_ERROR);
    if (SUCCEEDED(hr)) hr = _resetCredential();
    if (tileUser) {
        nc::getEnvironment().memoryPrefs->removeUser(tileUser->getLogonName());
        // The server is told once the tile's locks are let go: its answer may take a while.
        if (_shouldNotifyIdp(errorCode))
            _afterTileLocks([tileUser, used = _attempt()->capability()] {
                nc::LoginFlow::NotifyAuthenticationCancelled(tileUser, used);
            });
    }
    return hr;
}

HRESULT MFACredential::_timeoutLoginAttempt(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*, LPWSTR* ppszOptionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    const std::shared_ptr<User> tileUser = getUser();
    _showLoadingScreen();
    HRESULT hr = _getStatus(ppszOptionalStatusText, pcpsiOptionalStatusIcon,
                            nc::i18n::getMessage(kTimedOutMessage), CPSI_ERROR);
    if (SUCCEEDED(hr)) hr = _resetCredential();
    if (tileUser) nc::getEnvironment().memoryPrefs->removeUser(tileUser->getLogonName());
    *pcpgsr = CPGSR_NO_CREDENTIAL_FINISHED;
    return hr;
}

}  // namespace kestrov
