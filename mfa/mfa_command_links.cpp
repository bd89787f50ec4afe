// The command links of the multi-factor tile that belong to the login attempt: the custom submit
// link (the tile submitted through the provider as with Submit), the redirect link that opens a
// web form in the browser host, and the retry link under an error screen. The grace-period and
// suggest-first-login buttons are the notices'; the password-reset link is the base's.
//
// LogonUI reports clicks of shown links only, but a click may arrive for a link the tile's current
// layout does not show (queued before a new layout, or from a host that clicks what it likes): it
// does nothing (tiles/offered_link.h). Nor may a click reach a load, a submit or a form for
// nobody: each handler that acts for the tile's user first makes sure there is one (the "Other
// user" tile has none before a name is typed), and otherwise does nothing.
#include <memory>
#include <optional>
#include <string>

#include "browser_launch/sspr_dialog.h"
#include "environment/environment.h"
#include "idp/authenticator.h"
#include "identity/windows_user/windows_user.h"
#include "mfa/mfa_credential.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"
#include "tiles/offered_link.h"

namespace kestrov {
namespace {

constexpr int kCompleteRequiredInformationMessage = 77;

}  // namespace

HRESULT MFACredential::CommandLinkClickedInternal(DWORD dwFieldID)
{
    QV_TRACE(nc::logging::TRACE, "dwFieldId=", dwFieldID);
    // What a handler answers is not LogonUI's business: a handled link is S_OK, and so is one
    // the tile does not show now.
    void (MFACredential::*handler)() = nullptr;
    switch (static_cast<FieldId>(dwFieldID)) {
    case FieldId::CustomSubmit: handler = &MFACredential::_handleCustomSubmitBtnAction; break;
    case FieldId::GracePeriodCommand: handler = &MFACredential::_handleGracePeriodBtnAction; break;
    case FieldId::RedirectLink: handler = &MFACredential::_handleRedirectBtnAction; break;
    case FieldId::SuggestFirstLoginButton:
        handler = &MFACredential::_handleSuggestFirstLoginBtnAction;
        break;
    case FieldId::Command: handler = &MFACredential::_handleSSPRLink; break;
    case FieldId::Retry: handler = &MFACredential::_handleRetryBtnAction; break;
    default: return E_INVALIDARG;
    }
    if (offersLink(*this, dwFieldID)) (this->*handler)();
    return S_OK;
}

void MFACredential::_handleCustomSubmitBtnAction()
{
    if (!getUser()) {
        nc::logging::debug("Custom Submit button press without a user, nothing to submit");
        return;
    }
    nc::logging::debug("Custom Submit button press, pushing auto-submit event");
    _askAutoSubmit();
}

void MFACredential::_handleRedirectBtnAction()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::shared_ptr<User> tileUser = getUser();
    if (!tileUser) {
        nc::logging::debug("Redirect button press without a user, no form to open");
        return;
    }
    const std::optional<nc::LoginFlow::LoginFlowStatus> status = tileUser->getLoginFlowStatus();
    if (!status || status->action != nc::LoginFlow::kRedirect) return;

    const nc::Configuration configuration = nc::getEnvironment().configuration;
    SSPRDialog& dialog = SSPRDialog::getInstance(configuration.proxy_server, false);
    // A browser that cannot be started leaves through the COM guard: no message, no wait.
    dialog.StartDialog(status->redirectUrl);
    _showMessageScreenView(nc::i18n::getMessage(kCompleteRequiredInformationMessage),
                           glyphs::hourglass());
    dialog.WaitForDialog();
    nc::getEnvironment().authenticator->InvalidateIsOnlineCache();
    _executeLoadMfaOnBackground(true, false, false);
}

void MFACredential::_handleRetryBtnAction()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    if (!getUser()) {
        nc::logging::debug("Retry button press without a user, nobody to resolve again");
        return;
    }
    _resetCredential();
    _reloadMFA(false);
}

}  // namespace kestrov
