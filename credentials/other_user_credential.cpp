// The other-user tile: the user-name view, the first Submit that resolves the typed name and lays
// the tile out for that user on LogonUI's thread, the "Cancel" link, and the bookkeeping of the
// passwords this tile puts on the shared user object.
#include "credentials/other_user_credential.h"

#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "environment/environment.h"
#include "identity/user_cache/user_manager.h"
#include "identity/windows_user/windows_user.h"
#include "idp/authenticator.h"
#include "runtime/caught_exception.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "storage/memory_prefs.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"
#include "tiles/ui_template.h"

namespace kestrov {
namespace {

constexpr DWORD kUsernameEdit = toIndex(FieldId::UsernameEdit);
constexpr DWORD kPassword = toIndex(FieldId::Password);
constexpr DWORD kMethods = toIndex(FieldId::SecondFactorMethods);
constexpr DWORD kDevices = toIndex(FieldId::SecondFactorDevices);

constexpr UINT kOtherUserTileImage = 100;
constexpr int kConnectingMessage = 39;
constexpr int kOtherUserTitleMessage = 93;
constexpr int kCredUIAdminMessage = 114;  // "You will need to reauthenticate to make changes. ..."
constexpr int kCancelMessage = 125;

std::u16string message(int id) { return nc::utf8ToWide(nc::i18n::getMessage(id)); }

}  // namespace

OtherUserCredential::OtherUserCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                                         CredentialOwner* owner)
    : PasswordCredential(cpus, flags, owner, std::shared_ptr<User>())
{
}

OtherUserCredential::~OtherUserCredential()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // The load lays the tile out on this object: it ends before anything of the tile is cleared.
    _child_finalization();
    try {
        _dropOwnPasswords();
        _clearState();
    } catch (const std::exception& e) {
        nc::logging::error("std::exception caught: ", e.what());
    } catch (...) {
        nc::logging::error("Unknown exception caught");
    }
}

// ---- Passwords on the shared user ---------------------------------------------------------------

bool OtherUserCredential::_passwordFieldShown()
{
    CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_HIDDEN;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_NONE;
    return SUCCEEDED(GetFieldStateInternal(kPassword, &state, &interactive)) &&
           state != CPFS_HIDDEN;
}

HRESULT OtherUserCredential::_getPassword(nc::SecureWString& password)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::shared_ptr<User> tileUser = getUser();
    if (!_passwordFieldShown()) {
        // Field 12 is hidden while the password bypass reuse stands in for it: the password the
        // user holds serves, else whatever the field keeps.
        const HRESULT hr = Credential::_getPassword(password);
        if (SUCCEEDED(hr) && tileUser && !password.empty() &&
            tileUser->GetPasswordFor(getId()).empty()) {
            tileUser->SetPassword(password, getId());
            typedPasswordOnUser.store(true);
        }
        return hr;
    }
    try {
        password = uiManager.GetValueFromField(kPassword);
    } catch (const nc::Exception& e) {
        nc::logging::error("Failed to obtain password. ", e.what());
        return static_cast<HRESULT>(e.getCode());
    }
    // What the user typed replaces any password the user object holds (one another tile left,
    // or a Remote Desktop connection's), and becomes this tile's to take off again.
    if (tileUser && !password.empty()) {
        tileUser->SetPassword(password, getId());
        typedPasswordOnUser.store(true);
    }
    return S_OK;
}

bool OtherUserCredential::_isFirstFactorCompleted()
{
    if (_passwordFieldShown()) return !uiManager.GetValueFromField(kPassword).empty();
    return PasswordCredential::_isFirstFactorCompleted();
}

void OtherUserCredential::_dropOwnPasswords()
{
    _forgetStoredPassword();
    if (!typedPasswordOnUser.exchange(false)) return;
    if (const std::shared_ptr<User> tileUser = getUser())
        tileUser->SetPassword(nc::SecureWString());
}

void OtherUserCredential::_dropUser()
{
    _dropOwnPasswords();
    setUser(nullptr);
}

// ---- Life cycle ---------------------------------------------------------------------------------

HRESULT OtherUserCredential::initialize()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    _clearState();
    return MFACredential::initialize();
}

void OtherUserCredential::_clearState()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    _clearComboBox(kDevices);
    _clearComboBox(kMethods);
    _clearCapabilityTable();
    _forgetStoredPassword();
}

bool OtherUserCredential::_resetSuggestFirstLoginState()
{
    if (_isSuggestFirstLoginEnabled()) {
        const std::lock_guard lock(stateMutex);
        suggestFirstLoginState = SuggestFirstLoginState{};
    }
    return false;
}

// ---- Identity -----------------------------------------------------------------------------------

UINT OtherUserCredential::_getTileImageId() { return kOtherUserTileImage; }

int OtherUserCredential::_getTitleMessageId() { return kOtherUserTitleMessage; }

std::u16string OtherUserCredential::_getRetryButtonTitle()
{
    return glyphs::retryArrow() + message(kCancelMessage);
}

// ---- Views --------------------------------------------------------------------------------------

HRESULT OtherUserCredential::_updateDefaultView()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::lock_guard layout(layoutMutex);
    uiManager._startTransactionalMode();
    const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
    const HRESULT hr = _applyTemplate(ui_templates::kUsername, true);
    if (cpus == CPUS_CREDUI) {
        // Their results do not decide the view's.
        _showUIDividerIfNeeded();
        uiManager.UpdateStatus(cpus, message(kCredUIAdminMessage));
    }
    if (FAILED(hr)) return hr;
    return _showDomainInfo();
}

HRESULT OtherUserCredential::_applyChangePasswordStateScreen()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    HRESULT hr = PasswordCredential::_applyChangePasswordStateScreen();
    if (const std::shared_ptr<User> tileUser = getUser())
        hr = _setUserFieldText(nc::utf8ToWide(tileUser->GetQualifiedName()));
    return hr;
}

// ---- Selection and links ------------------------------------------------------------------------

HRESULT OtherUserCredential::SetSelectedInternal(BOOL* pbAutoLogon)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    if (pbAutoLogon == nullptr) return E_INVALIDARG;

    // In its user's change-password state the selection showed the change screen already
    // (_showInChangeState); here the tile starts from the user-name view: its typed name decides.
    _dropUser();
    _resetCredential();
    const HRESULT hr = _updateDefaultView();
    if (owner() != nullptr) owner()->enableRefreshUIEvents();
    return hr;
}

std::optional<HRESULT> OtherUserCredential::_showInChangeState(const ChangeStateLook& look)
{
    if (!look.tilesAccount) return std::nullopt;
    nc::logging::debug("logon reported password change required, entering password change state");
    return _enterChangePasswordState();
}

HRESULT OtherUserCredential::SetDeselectedInternal()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    _wipeKeptRead();
    _dropOwnPasswords();
    return _resetCredential();
}

void OtherUserCredential::_handleRetryBtnAction()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    _dropUser();
    _resetCredential();
    _updateDefaultView();
}

// ---- The attempt --------------------------------------------------------------------------------

HRESULT OtherUserCredential::ConnectInternal(IQueryContinueWithStatus* pqcws)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    if (pqcws == nullptr) return E_INVALIDARG;
    // The first Submit's Connect too: its GetSerialization resolves the typed name only on an
    // attempt that LogonUI connected, as the multi-factor Connect marks its own.
    _markConnected();
    if (cpus == CPUS_CREDUI) _applyTemplate(ui_templates::kCredUIHeader, true);
    const std::u16string connecting = message(kConnectingMessage);
    const HRESULT shown = pqcws->SetStatusMessage(reinterpret_cast<LPCWSTR>(connecting.c_str()));
    // The first Submit has no user yet: GetSerialization resolves the typed name.
    if (!getUser()) return shown;
    try {
        return MFACredential::ConnectInternal(pqcws);
    } catch (...) {
        nc::logCaughtException("");
    }
    return shown;
}

HRESULT OtherUserCredential::GetSerializationInternal(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    const HRESULT hr = MFACredential::GetSerializationInternal(
        pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    // The credential dialog books the result inside GetSerialization; only an attempt that goes
    // on (the first Submit, a validator asking for more) keeps the typed password on the user.
    if (cpus == CPUS_CREDUI && pcpgsr != nullptr && *pcpgsr != CPGSR_NO_CREDENTIAL_NOT_FINISHED)
        _dropOwnPasswords();
    return hr;
}

HRESULT OtherUserCredential::ReportResultInternal(
    NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, LPWSTR* ppszOptionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    const std::shared_ptr<const HandOut> answered = _answeredHandOut();
    const HRESULT hr = MFACredential::ReportResultInternal(ntsStatus, ntsSubstatus,
                                                           ppszOptionalStatusText,
                                                           pcpsiOptionalStatusIcon);
    // The result has been booked: the password this tile put on the account for the logon
    // goes. An attempt that a new selection or another user started since keeps its own.
    const std::lock_guard layout(layoutMutex);
    if (_callIsCurrent())
        _dropOwnPasswords();
    else if (answered)
        _dropHandedOutPassword(*answered);
    return hr;
}

HRESULT OtherUserCredential::_mfaSerialization(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    if (pcpgsr == nullptr || pcpcs == nullptr || ppszOptionalStatusText == nullptr ||
        pcpsiOptionalStatusIcon == nullptr)
        return E_INVALIDARG;
    *pcpgsr = CPGSR_RETURN_NO_CREDENTIAL_FINISHED;
    const std::shared_ptr<MFAAttempt> call = _attempt();
    if (!call->hasError() && call->user())
        return MFACredential::_mfaSerialization(pcpgsr, pcpcs, ppszOptionalStatusText,
                                                pcpsiOptionalStatusIcon);
    // An attempt LogonUI never connected ended at the serialization's entry
    // (MFACredential::GetSerialization), before this name step: its empty user-name view is no
    // Submit.
    // Every end runs only while the call's attempt is still the tile's (_endCall).
    const auto abort = [&](int code) {
        return _endCall(pcpgsr, [&] {
            return _abortLogin(code, pcpgsr, pcpcs, ppszOptionalStatusText,
                               pcpsiOptionalStatusIcon);
        });
    };
    try {
        if (const std::exception_ptr stored = call->takeError()) std::rethrow_exception(stored);
        return _resolveTypedUser(pcpgsr);
    } catch (const nc::TimeoutLoginException& e) {
        nc::logging::error(e.what());
        return _endCall(pcpgsr, [&] {
            return _timeoutLoginAttempt(pcpgsr, pcpcs, ppszOptionalStatusText,
                                        pcpsiOptionalStatusIcon);
        });
    } catch (const nc::AbortLoginException& e) {
        nc::logging::error(e.what());
        return abort(e.getCode());
    } catch (const nc::FailLoginException& e) {
        nc::logging::error(e.what());
        if (cpus == CPUS_CREDUI) throw;
        return _endCall(pcpgsr, [&] {
            return _failLogin(pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
        });
    } catch (const nc::Exception& e) {
        nc::logging::error("Exception caught: (", e.getCode(), ") ", e.what());
        if (getUser() && e.getCode() == nc::err::QV_AUTH_OFFLINE_NOT_FOUND)
            nc::getEnvironment().authenticator->InvalidateIsOnlineCache();
        return abort(e.getCode());
    } catch (const std::exception& e) {
        nc::logging::error("std::exception caught: ", e.what());
        return abort(nc::err::QV_EFAIL);
    } catch (...) {
        nc::logging::error("Unknown exception caught");
        return abort(nc::err::QV_EFAIL);
    }
}

std::shared_ptr<User> OtherUserCredential::_retrieveUser()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    std::string alias;
    {
        // The wide copy is wiped as it goes.
        const nc::SecureWString typed = uiManager.GetValueFromField(kUsernameEdit);
        alias = nc::wideToUtf8(typed.c_str(), static_cast<std::int32_t>(typed.length()));
    }
    if (alias.empty())
        throw nc::AbortLoginException(nc::err::LOGON_USERNAME_MISSING, "Username field missing.");
    return nc::win::UserManager::getInstance().getUserFromAlias(alias);
}

HRESULT OtherUserCredential::_resolveTypedUser(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr)
{
    const std::shared_ptr<User> typed = _retrieveUser();
    // The typed name becomes the tile's user only while this call's attempt is still the tile's;
    // the call then goes on with the typed user's attempt.
    if (!setUser(typed)) return _endOvertakenCall(pcpgsr);
    // The typed name is the account whose password must change: its change screen, not a logon,
    // drawn only while the typed user's attempt is still the tile's, and only while the state
    // holds when it looks (in the same hold as its entry).
    // Either end (the change screen, or a call overtaken meanwhile) answers "not finished".
    const HRESULT joined = _endCall(pcpgsr, [&] {
        const std::optional<HRESULT> entered = _joinChangePasswordState();
        if (!entered) return S_OK;
        *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        return *entered;
    });
    if (*pcpgsr == CPGSR_NO_CREDENTIAL_NOT_FINISHED) return joined;
    _resetSuggestFirstLoginState();
    // Whatever an earlier attempt of this account staged belongs to that attempt.
    nc::getEnvironment().memoryPrefs->removeUser(typed->getLogonName());
    // A load of its own for the typed user, which leaves a background load still running stale.
    // LogonUI waits on this thread; the load holds the provider's refresh events back meanwhile.
    const LoadRequest request = _beginLoad(false, false, false);
    if (_loadMFAs(request)) {
        const std::lock_guard layout(layoutMutex);
        if (_isCurrent(request)) {
            _setUserFieldText(nc::utf8ToWide(typed->GetQualifiedName()));
            _toggleRetryBtn(true);
        }
    }
    *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    return S_OK;
}

HRESULT OtherUserCredential::_abortLogin(int errorCode,
                                         CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                         LPWSTR* ppszOptionalStatusText,
                                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId(), " errorCode=", errorCode);
    _dropOwnPasswords();
    _applyTemplate(_getUITemplate(), true);
    return MFACredential::_abortLogin(errorCode, pcpgsr, pcpcs, ppszOptionalStatusText,
                                      pcpsiOptionalStatusIcon);
}

HRESULT OtherUserCredential::_timeoutLoginAttempt(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    _dropOwnPasswords();
    return MFACredential::_timeoutLoginAttempt(pcpgsr, pcpcs, ppszOptionalStatusText,
                                               pcpsiOptionalStatusIcon);
}

HRESULT OtherUserCredential::_failLogin(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                        LPWSTR* ppszOptionalStatusText,
                                        CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    // The refused attempt packs a random password; the typed one has served.
    _dropOwnPasswords();
    return MFACredential::_failLogin(pcpgsr, pcpcs, ppszOptionalStatusText,
                                     pcpsiOptionalStatusIcon);
}

HRESULT OtherUserCredential::_configureRejectLogin()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    throw nc::AbortLoginException(nc::err::LOGON_ACCESS_DENIED, "Login attempt was hard stopped.");
}

}  // namespace kestrov
