// The multi-factor tile's background load: the loading screen, the start of the load on a thread
// of its own, the resolution of the user's login flow with the provider's refresh events held
// back, and the error screen of a load that failed. A load resolves the user it took when it
// began and draws only while its attempt is still the tile's (mfa_credential.h).
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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
#include "runtime/seams.h"
#include "runtime/text_conversion.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"

namespace kestrov {
namespace {

constexpr int kRetrievingAuthenticationInfoMessage = 119;

}  // namespace

// A load's drawing, under layoutMutex: what it asks LogonUI for (an auto-submit) goes by the
// selection the load began in.
class MFACredential::LoadDrawing {
public:
    LoadDrawing(MFACredential& tile, const LoadRequest& request) : tile_(tile)
    {
        tile_.drawingLoadSelection_ = request.selection;
    }
    ~LoadDrawing() { tile_.drawingLoadSelection_.reset(); }
    LoadDrawing(const LoadDrawing&) = delete;
    LoadDrawing& operator=(const LoadDrawing&) = delete;

private:
    MFACredential& tile_;
};

void MFACredential::_askAutoSubmit()
{
    const std::lock_guard layout(layoutMutex);
    // A load that began under a selection LogonUI has ended since (the user went to another
    // tile while it ran) lays the tile out and asks nothing: LogonUI stays on the tile the user
    // chose. Outside a load's drawing, the tile must be selected now.
    const std::optional<std::uint64_t> selection =
        drawingLoadSelection_ ? *drawingLoadSelection_ : selectionSequence();
    if (!selection || !isSelectedAs(*selection)) {
        nc::logging::info("(Credential - Id=", getId(),
                          ") - The tile is not selected as it was when its load began: no"
                          " auto-submit is asked");
        return;
    }
    nc::seam(nc::seams::kLoadEnded);
    // The enumeration that answers judges the same selection again, under the selection lock:
    // a deselection that comes between this look and the ask still keeps LogonUI where it is.
    if (owner_ != nullptr) owner_->pushAutoSubmitEvent(getId(), {serial(), *selection});
}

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

MFACredential::LoadRequest MFACredential::_beginLoad(bool forced,
                                                     bool adaptiveDiscardPasswordOnly,
                                                     bool skipGracePeriod)
{
    LoadRequest request;
    request.forced = forced;
    request.adaptiveDiscardPasswordOnly = adaptiveDiscardPasswordOnly;
    request.skipGracePeriod = skipGracePeriod;
    const std::lock_guard layout(layoutMutex);
    request.attempt = ++attempt;
    request.user = getUser();
    request.selection = selectionSequence();
    uiManager._startTransactionalMode();
    const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
    _showLoadingScreen();
    return request;
}

bool MFACredential::_isCurrent(const LoadRequest& request) const
{
    const std::lock_guard layout(layoutMutex);
    return request.attempt == attempt;
}

void MFACredential::_executeLoadMfaOnBackground(bool forced, bool adaptiveDiscardPasswordOnly,
                                                bool skipGracePeriod)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const LoadRequest request = _beginLoad(forced, adaptiveDiscardPasswordOnly, skipGracePeriod);
    {
        const std::lock_guard layout(layoutMutex);
        newestLoadAttempt = request.attempt;
    }
    const std::lock_guard lock(loadTaskMutex);
    // A load still running is stale now and draws nothing more; the new one takes over its task
    // and waits for it first, so one load of the tile resolves at a time and the destructor's
    // join of the newest task waits for every one of them. Nothing here waits for a load.
    auto previous = std::make_shared<nc::AsyncTask>(std::move(loadTask));
    nc::logging::debug("Launching background task: ", "MFACredential::_loadMfaOnBackground");
    try {
        loadTask.start([this, previous, request] {
            previous->join();
            _loadMfaOnBackground(request);
        });
    } catch (...) {
        // No thread: the earlier load stays the one held, and is not waited for here.
        loadTask = std::move(*previous);
        throw;
    }
}

void MFACredential::_reloadMFA(bool adaptiveDiscardPasswordOnly)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    nc::logging::debug("Reloading MFA...");
    nc::getEnvironment().authenticator->InvalidateIsOnlineCache();
    _executeLoadMfaOnBackground(true, adaptiveDiscardPasswordOnly, false);
}

void MFACredential::_loadMfaOnBackground(const LoadRequest& request)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    int code = 0;
    try {
        if (!_loadMFAs(request)) return;
        // The post-load actions belong to the attempt laid out: a reset or a new load since
        // leaves them out.
        const std::lock_guard layout(layoutMutex);
        if (!_isCurrent(request)) {
            nc::logging::debug("The tile's attempt changed while loading the MFA information, "
                               "skipping the post-load actions");
            return;
        }
        if (currentEvents()) {
            const LoadDrawing drawing(*this, request);
            _onMFALoadedInBackground();
        } else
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
        // Asked before the lock: the check may wait for the server.
        const bool online = nc::getEnvironment().authenticator->IsOnline();
        const std::lock_guard layout(layoutMutex);
        if (!_isCurrent(request)) {
            nc::logging::debug("The tile's attempt changed while loading the MFA information, "
                               "skipping the error screen");
            return;
        }
        {
            uiManager._startTransactionalMode();
            const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);
            _showErrorScreenView(nc::utf8ToWide(translateStatus(code)), true);
            if (!online) _showNoOnlineServerWarning(true);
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

bool MFACredential::_loadMFAs(const LoadRequest& request)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::shared_ptr<User>& user = request.user;
    if (!user) {
        // The tile had no user when the load began (the "Other user" tile before a name, or
        // after Cancel): there is nobody to resolve and nothing to lay out.
        nc::logging::debug("No user to load the MFA information for, nothing resolved");
        return false;
    }
    if (!_isCurrent(request)) {
        nc::logging::debug("The tile's attempt changed before the MFA information was loaded, "
                           "nothing resolved");
        return false;
    }
    // Refresh events go back on however this ends: a resolution that throws must not leave the
    // provider's smart-card and auto-submit events held back until some later selection.
    if (owner_ != nullptr) owner_->disableRefreshUIEvents();
    const CredentialOwner::_restoreRefreshUIEvents restore(owner_);

    nc::LoginFlow::ResolveOptions options;
    options.online = nc::getEnvironment().authenticator->IsOnline();
    options.remoteSession = rs::IsRemoteSession();
    if (options.remoteSession) options.clientAddress = rs::GetClientAddress();
    options.unlockScenario = util::IsUnlockScenario(getUsageScenario(), user);
    options.adaptiveDiscardPasswordOnly = request.adaptiveDiscardPasswordOnly;
    options.skipGracePeriod = request.skipGracePeriod;
    options.forced = request.forced;
    nc::LoginFlow::LoginFlowResolver::getInstance().resolveOnUser(user, nc::LoginFlow::kWindows,
                                                                  options);

    // Asked before the lock: the answer may have to wait for the identity server.
    const LayoutInputs inputs = _askLayoutInputs();
    // Checked and laid out in one hold of the lock: while it is held the tile's user is the
    // request's, since every change of the user moves the attempt on under it.
    const std::lock_guard layout(layoutMutex);
    if (!_isCurrent(request)) {
        nc::logging::debug("The tile's attempt changed while loading the MFA information, "
                           "skipping the UI configuration");
        return false;
    }
    if (currentEvents()) {
        const LoadDrawing drawing(*this, request);
        _configureUI(inputs);
    } else
        nc::logging::debug("Credential was unadvised while loading the MFA information, skipping "
                           "the UI configuration");
    return true;
}

}  // namespace kestrov
