// The multi-factor tile's record, its selection and deselection, and the readers of its user's
// cached login-flow status.
#include "mfa/mfa_credential.h"

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "com/com_guard.h"
#include "environment/environment.h"
#include "identity/windows_user/windows_user.h"
#include "idp/authenticator.h"
#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/seams.h"
#include "tiles/field_ids.h"
#include "validators/empty_validator.h"

namespace kestrov {
namespace {

// What the creation line names: the user's qualified name, or "OtherUser".
std::string tileOwnerName(const std::shared_ptr<User>& user)
{
    return user ? user->GetQualifiedName() : std::string("OtherUser");
}

}  // namespace

MFACredential::MFACredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                             CredentialOwner* owner, std::shared_ptr<User> user)
    : Credential(user ? SidMode::User : SidMode::OtherUser, cpus, flags,
                 owner != nullptr ? owner->provider() : nullptr, ui_templates::kStatus, user),
      capabilityTable(std::make_shared<CapabilityTable>()),
      currentAttempt(std::make_shared<MFAAttempt>(user, nc::Capability(),
                                                  std::make_shared<nc::EmptyValidator>(user))),
      owner_(owner)
{
    nc::logging::debug("Creating MFA credential with Id: '", getId(), "' for '",
                       tileOwnerName(user), "'");
}

MFACredential::~MFACredential()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // The concrete tile's _child_finalization has joined the load task already.
}

UINT MFACredential::_getTileImageId() { return 100; }

HRESULT MFACredential::initialize()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    _clearComboBox(toIndex(FieldId::SecondFactorDevices));
    _clearComboBox(toIndex(FieldId::SecondFactorMethods));
    _clearCapabilityTable();
    _replaceAttempt(Credential::getUser(), true);
    if (_isSuggestFirstLoginEnabled()) {
        const std::lock_guard lock(stateMutex);
        suggestFirstLoginState = SuggestFirstLoginState{};
    }
    return S_OK;
}

std::optional<MFACredential::SuggestFirstLoginState> MFACredential::getSuggestFirstLoginState()
    const
{
    const std::lock_guard lock(stateMutex);
    return suggestFirstLoginState;
}

bool MFACredential::hasPendingBackgroundTask()
{
    const std::lock_guard lock(loadTaskMutex);
    return loadTask.status() == 1;
}

// ---- Selection ----------------------------------------------------------------------------------

void MFACredential::selectionEnded()
{
    // The look at the record and the deselection are one step in the selection lock's hold
    // (the telling's own, taken again): a new selection of this tile waits for both.
    const auto held = _selectionRecord().hold();
    // LogonUI selected this tile again meanwhile: that selection stands.
    if (_isSelected()) return;
    nc::seam(nc::seams::kSelectionEndLooked);
    nc::logging::debug("Another tile was selected: this one ends its selection");
    guardedCall([&] { return SetDeselectedInternal(); });
}

HRESULT MFACredential::_select(BOOL* pbAutoLogon)
{
    if (pbAutoLogon == nullptr) return E_INVALIDARG;
    // What the screen of the state leaves for after the lock (a listening start) runs as the
    // selection returns.
    const AfterLocksScope after(*this);
    std::optional<HRESULT> shown;
    {
        // The state's one read for this selection, and what the tile shows for it, in one hold:
        // a state that starts or ends meanwhile is ordered before or after the whole of it.
        const std::lock_guard layout(layoutMutex);
        const ChangeStateLook look = _lookAtChangeState();
        if (look.account) {
            _betweenChangeStateLookAndEntry();
            shown = _showInChangeState(look);
        }
    }
    if (shown) {
        // Whatever the tile shows, it is never submitted by itself during a password change; the
        // biometric tiles leave LogonUI's value as it is.
        if (!_keepsAutoLogonValueInChangeState()) *pbAutoLogon = FALSE;
        return *shown;
    }
    return SetSelectedInternal(pbAutoLogon);
}

bool MFACredential::_keepsAutoLogonValueInChangeState() const { return false; }

void MFACredential::_selectAnewAfterLocks()
{
    // Only a tile LogonUI shows selected is selected anew, and only while that selection stands:
    // LogonUI may deselect it, or select it again itself, before the locks are let go.
    const std::optional<std::uint64_t> selection = selectionSequence();
    if (!selection) return;
    _afterTileLocks([this, selection = *selection] {
        // The look and the selection are one step against LogonUI's own selections.
        const auto held = _selectionRecord().hold();
        if (!isSelectedAs(selection)) {
            nc::logging::debug("LogonUI's selection of the tile ended before it was selected anew");
            return;
        }
        BOOL autoLogon = FALSE;
        _select(&autoLogon);
    });
}

bool MFACredential::_isSelectedAttempt(const std::shared_ptr<MFAAttempt>& asked,
                                       std::uint64_t selection) const
{
    const std::lock_guard layout(layoutMutex);
    return asked && asked == currentAttempt && isSelectedAs(selection);
}

HRESULT MFACredential::SetSelectedInternal(BOOL* pbAutoLogon)
{
    const std::shared_ptr<User> tileUser = getUser();
    QV_TRACE(nc::logging::DEBUG, "Id=", getId(), " authmethod=", getAuthMethod());
    if (pbAutoLogon == nullptr || !tileUser) return E_INVALIDARG;
    const CredentialOwner::_restoreRefreshUIEvents restore(owner_);
    *pbAutoLogon = FALSE;

    std::int32_t taskStatus = 0;
    {
        const std::lock_guard lock(loadTaskMutex);
        taskStatus = loadTask.status();
    }
    bool runningLoadCurrent = false;
    {
        const std::lock_guard layout(layoutMutex);
        runningLoadCurrent = newestLoadAttempt == attempt;
    }
    const bool statusValid = tileUser->isLoginFlowStatusValid();

    if (statusValid && taskStatus == 2) {
        // Asked before the layout takes the tile's locks (a selection never runs under them):
        // the answer may have to wait for the identity server when its cached one was dropped.
        _configureUI(_askLayoutInputs());
    } else if (taskStatus == 0) {
        _executeLoadMfaOnBackground(false, false, false);
    } else if (taskStatus == 2) {
        nc::getEnvironment().authenticator->InvalidateIsOnlineCache();
        _executeLoadMfaOnBackground(true, false, false);
    } else if (runningLoadCurrent) {
        nc::logging::debug("Loading thread currently running");
    } else {
        // A reset since it began left the running load stale: it lays nothing out, so this
        // selection needs a load of its own, which waits for the stale one first.
        _executeLoadMfaOnBackground(false, false, false);
    }
    return S_OK;
}

HRESULT MFACredential::SetDeselectedInternal()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId(), " authmethod=", getAuthMethod());
    if (hasPendingBackgroundTask()) return S_OK;
    return _resetCredential();
}

// ---- Destruction --------------------------------------------------------------------------------

void MFACredential::_child_finalization()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // The task is taken out of its holder first: the join waits for the load, and the load may
    // ask hasPendingBackgroundTask meanwhile.
    nc::AsyncTask task;
    {
        const std::lock_guard lock(loadTaskMutex);
        task = std::move(loadTask);
    }
    try {
        task.join();
    } catch (const nc::Exception& e) {
        nc::logging::error("Exception caught trying to join background MFA taks, ", e.what(), " (",
                           e.getCode(), ")");
    } catch (const std::exception& e) {
        nc::logging::error("Standard exception caught trying to join background MFA taks, ",
                           e.what());
    } catch (...) {
        nc::logging::error("Unknown exception caught trying to join background MFA taks.");
    }
}

void MFACredential::_clearStoredError() { (void)_attempt()->takeError(); }

// ---- The user's cached status -------------------------------------------------------------------

bool MFACredential::_have2FA()
{
    const std::shared_ptr<User> tileUser = getUser();
    if (!tileUser) return false;
    const auto status = tileUser->getLoginFlowStatus();
    return status && status->action == nc::LoginFlow::kAskForSecondFactor;
}

bool MFACredential::_isLaidOut(const nc::LoginFlow::LoginFlowStatus& status) const
{
    const std::lock_guard lock(stateMutex);
    return laidOutStatus == LaidOutStatus{status.action, status.reason, status.created,
                                          status.expires};
}

std::int32_t MFACredential::_statusRefusal(const nc::LoginFlow::LoginFlowStatus& status) const
{
    if (!_isLaidOut(status)) return nc::err::LOGON_TIMED_OUT;
    switch (status.action) {
    case nc::LoginFlow::kAskForSecondFactor:
    case nc::LoginFlow::kPasswordOnly: return nc::err::SUCCESS;
    case nc::LoginFlow::kRedirect: return nc::err::LOGON_MORE_INFORMATION_REQUIRED;
    case nc::LoginFlow::kReject: break;
    }
    return nc::err::LOGON_ACCESS_DENIED;
}

bool MFACredential::_isSeedCachingPending()
{
    const std::shared_ptr<User> tileUser = getUser();
    const auto status = tileUser ? tileUser->getLoginFlowStatus() : std::nullopt;
    if (!status) {
        nc::logging::error("Unable to determine user login flow.");
        return false;
    }
    return status->seedCachingPending;
}

}  // namespace kestrov
