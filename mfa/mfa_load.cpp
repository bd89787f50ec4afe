// The multi-factor tile's background load: the loading screen, the start of the load on a thread
// of its own, the resolution of the user's login flow with the provider's refresh events held
// back, and the error screen of a load that failed.
#include <exception>
#include <string>

#include "environment/environment.h"
#include "identity/windows_user/logon_situation.h"
#include "identity/windows_user/windows_user.h"
#include "idp/authenticator.h"
#include "loginflow/flow/login_flow_resolver.h"
#include "machine/sessions/remote_sessions.h"
#include "mfa/mfa_credential.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"

namespace kestrov {
namespace {

constexpr int kRetrievingAuthenticationInfoMessage = 119;

}  // namespace

HRESULT MFACredential::_showLoadingScreen()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    return _showMessageScreenView(nc::i18n::getMessage(kRetrievingAuthenticationInfoMessage),
                                  glyphs::hourglass());
}

HRESULT MFACredential::_hideLoadingMessage()
{
    QV_TRACE(nc::logging::TRACE, "Id=", getId());
    return setFieldState(toIndex(FieldId::Status), CPFS_HIDDEN, CPFIS_NONE, true);
}

void MFACredential::_executeLoadMfaOnBackground(bool forced, bool adaptiveDiscardPasswordOnly,
                                                bool skipGracePeriod)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    if (hasPendingBackgroundTask()) {
        nc::logging::debug("Load Mfas Task is already running");
        return;
    }
    {
        uiManager._startTransactionalMode();
        const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
        _showLoadingScreen();
    }
    const std::lock_guard lock(loadTaskMutex);
    // Only LogonUI's thread starts loads, and none runs: the task held is none or finished, so
    // dropping it does not wait for a running load.
    loadTask = nc::AsyncTask();
    nc::logging::debug("Launching background task: ", "MFACredential::_loadMfaOnBackground");
    loadTask.start([this, forced, adaptiveDiscardPasswordOnly, skipGracePeriod] {
        _loadMfaOnBackground(forced, adaptiveDiscardPasswordOnly, skipGracePeriod);
    });
}

void MFACredential::_reloadMFA(bool adaptiveDiscardPasswordOnly)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    nc::logging::debug("Reloading MFA...");
    nc::getEnvironment().authenticator->InvalidateIsOnlineCache();
    _executeLoadMfaOnBackground(true, adaptiveDiscardPasswordOnly, false);
}

void MFACredential::_loadMfaOnBackground(bool forced, bool adaptiveDiscardPasswordOnly,
                                         bool skipGracePeriod)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    int code = 0;
    try {
        _loadMFAs(forced, adaptiveDiscardPasswordOnly, skipGracePeriod);
        if (currentEvents())
            _onMFALoadedInBackground();
        else
            nc::logging::warn("Credential was unadvised while loading the MFA information, "
                              "skipping the post-load actions");
        return;
    } catch (const nc::Exception& e) {
        code = e.getCode();
        nc::logging::error("Exception caught: (", code, ") ", e.what());
    } catch (const std::exception& e) {
        code = nc::err::QV_EFAIL;
        nc::logging::error("std::exception caught: ", e.what());
    } catch (...) {
        code = nc::err::QV_EFAIL;
        nc::logging::error("Internal Error: Unknown exception caught");
    }

    if (!currentEvents()) {
        nc::logging::warn("Credential was unadvised while loading the MFA information, skipping "
                          "the error screen");
        return;
    }
    try {
        {
            uiManager._startTransactionalMode();
            const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
            _showErrorScreenView(nc::utf8ToWide(translateStatus(code)), true);
            if (!nc::getEnvironment().authenticator->IsOnline()) _showNoOnlineServerWarning(true);
        }
        const DWORD retry = toIndex(FieldId::Retry);
        _setFieldFocus(retry);
        uiManager.SetFieldState(retry, CPFS_HIDDEN);
        uiManager.SetFieldState(retry, CPFS_DISPLAY_IN_SELECTED_TILE);
    } catch (const std::exception& e) {
        // The task always ends normally; a screen that cannot be drawn is only logged.
        nc::logging::error("std::exception caught: ", e.what());
    } catch (...) {
        nc::logging::error("Internal Error: Unknown exception caught");
    }
}

void MFACredential::_loadMFAs(bool forced, bool adaptiveDiscardPasswordOnly, bool skipGracePeriod)
{
    const std::shared_ptr<User> tileUser = getUser();
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // Refresh events go back on however this ends: a resolution that throws must not leave the
    // provider's smart-card and auto-submit events held back until some later selection.
    if (owner_ != nullptr) owner_->disableRefreshUIEvents();
    const CredentialOwner::_restoreRefreshUIEvents restore(owner_);

    nc::LoginFlow::ResolveOptions options;
    options.online = nc::getEnvironment().authenticator->IsOnline();
    options.remoteSession = rs::IsRemoteSession();
    if (options.remoteSession) options.clientAddress = rs::GetClientAddress();
    options.unlockScenario = util::IsUnlockScenario(getUsageScenario(), tileUser);
    options.adaptiveDiscardPasswordOnly = adaptiveDiscardPasswordOnly;
    options.skipGracePeriod = skipGracePeriod;
    options.forced = forced;
    nc::LoginFlow::LoginFlowResolver::getInstance().resolveOnUser(tileUser,
                                                                  nc::LoginFlow::kWindows, options);

    if (currentEvents())
        _configureUI();
    else
        nc::logging::debug("Credential was unadvised while loading the MFA information, skipping "
                           "the UI configuration");
}

}  // namespace kestrov
