// The three notices that depend on policy kept outside the tile: the suggestion to log in once
// with a second factor, the grace period's password-only logons, and an installation that has not
// reached the identity server yet. The common fields of every non-rejecting layout draw them; the
// "Try now" link, the "Don't ask again." check box and the grace-period link act on them.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "environment/environment.h"
#include "identity/windows_user/windows_user.h"
#include "idp/authenticator.h"
#include "loginflow/flow/login_flow_resolver.h"
#include "loginflow/grace_period_state/grace_period_state.h"
#include "loginflow/installation_without_idp/first_idp_connection.h"
#include "loginflow/suggest_first_login/suggest_first_login.h"
#include "mfa/mfa_credential.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "storage/data_store.h"
#include "storage/oath_table.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"

namespace kestrov {
namespace {

constexpr DWORD kInstalledWithoutIdp = toIndex(FieldId::InstalledWithoutIdp);
constexpr DWORD kGracePeriodTop = toIndex(FieldId::GracePeriodTop);
constexpr DWORD kGracePeriodCommand = toIndex(FieldId::GracePeriodCommand);
constexpr DWORD kGracePeriodBottom = toIndex(FieldId::GracePeriodBottom);
constexpr DWORD kSuggestionMessage = toIndex(FieldId::SuggestFirstLoginMessage);
constexpr DWORD kTryNow = toIndex(FieldId::SuggestFirstLoginButton);
constexpr DWORD kDontAskAgain = toIndex(FieldId::SuggestFirstLoginDontAskAgain);

constexpr int kInstalledWithoutIdpMessage = 46;  // "You are attempting to log in without ..."
constexpr int kPasswordOnlyForMessage = 40;      // "You can log in with password-only for %s."
constexpr int kLastPasswordOnlyMessage = 41;     // "This is your last login attempt with ..."
constexpr int kSecondFactorRequiredMessage = 42;  // "You must enter a password and second ..."
constexpr int kSwitchToSecondFactorMessage = 43;  // "Switch to second-factor authentication"
constexpr int kSwitchToPasswordOnlyMessage = 44;  // "Switch to password-only authentication"
constexpr int kNoMethodsMessage = 59;            // "No two-factor authentication methods found. ..."
constexpr int kTryAgainMessage = 108;            // "Try again..."
constexpr int kNoOnlineServerMessage = 121;      // "No online server available"
constexpr int kTryNowMessage = 158;              // "Try now"
constexpr int kDontAskAgainMessage = 162;        // "Don't ask again."
constexpr std::int32_t kSecondFactorStillRequired = 1137;

// The suggestion's states.
constexpr std::int32_t kFresh = 0;
constexpr std::int32_t kPasswordOnlyOffered = 1;  // second factor asked, password alone possible
constexpr std::int32_t kPasswordOnlyRefused = 2;  // back to password only refused by the status
constexpr std::int32_t kSuggesting = 3;           // password alone allowed, second factor suggested
constexpr std::int32_t kNoMethods = 4;            // second factor asked for, none could be offered

std::u16string message(int id) { return nc::utf8ToWide(nc::i18n::getMessage(id)); }

// The grace period's notice: the time left while it runs, else that this is the last logon with
// the password alone.
std::pair<std::u16string, std::u16string> gracePeriodNotice(bool active)
{
    if (!active) return {glyphs::warning(), message(kLastPasswordOnlyMessage)};
    const std::string left = nc::grace_period::remainingTimeText();
    return {glyphs::clock(),
            nc::utf8ToWide(nc::i18n::getMessage(kPasswordOnlyForMessage, left.c_str()))};
}

}  // namespace

// ---- Suggest first login ------------------------------------------------------------------------

bool MFACredential::_isSuggestFirstLoginEnabled()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    const std::shared_ptr<User> tileUser = getUser();
    if (owner() == nullptr || !owner()->hasUserArray() || _isChangePasswordState() || !tileUser)
        return false;
    const std::string logonName = tileUser->getLogonName();
    if (!nc::suggest_first_login::is_feature_enabled(logonName, false)) return false;
    try {
        // The suggestion exists to get a seed cached; a user with one has no use for it.
        const nc::DataStore store;
        nc::OATHTable table(store, std::string());
        return table.GetOATHSettingsForUser(logonName).empty();
    } catch (...) {
        nc::logging::error("Unable to check DataStore to find user seeds and initialize 'suggest "
                           "first login' feature");
        return false;
    }
}

void MFACredential::_initSuggestFirstLoginCurrentState()
{
    const std::shared_ptr<User> tileUser = getUser();
    const std::optional<nc::LoginFlow::LoginFlowStatus> status =
        tileUser ? tileUser->getLoginFlowStatus() : std::nullopt;
    const std::lock_guard lock(stateMutex);
    if (!status) {
        nc::logging::debug("User login flow status must been calculated in order to use 'suggest "
                           "first login' feature");
        suggestFirstLoginState.reset();
        return;
    }
    if (status->action == nc::LoginFlow::kAskForSecondFactor) {
        if (status->reason == nc::LoginFlow::kSuggestFirstLogin) {
            suggestFirstLoginState = SuggestFirstLoginState{kPasswordOnlyOffered, false, false};
        } else {
            nc::logging::debug("No need to enable 'suggest first login' feature for users with 2FA");
            suggestFirstLoginState.reset();
        }
        return;
    }
    if (status->reason == nc::LoginFlow::kAdaptive) {
        suggestFirstLoginState = SuggestFirstLoginState{kSuggesting, false, false};
    } else {
        nc::logging::debug("No need to enable 'suggest first login' feature for users bypassed for "
                           "other method rather than Adaptive");
        suggestFirstLoginState.reset();
    }
}

void MFACredential::_updateSuggestFirstLoginState()
{
    {
        const std::lock_guard lock(stateMutex);
        if (!suggestFirstLoginState || !suggestFirstLoginState->pending) return;
    }
    const std::shared_ptr<User> tileUser = getUser();
    const std::optional<nc::LoginFlow::LoginFlowStatus> status =
        tileUser ? tileUser->getLoginFlowStatus() : std::nullopt;
    if (!status) {
        nc::logging::error("User do not has login flow status");
        return;
    }
    if (status->action != nc::LoginFlow::kAskForSecondFactor &&
        status->action != nc::LoginFlow::kPasswordOnly)
        return;
    const bool secondFactor = status->action == nc::LoginFlow::kAskForSecondFactor;

    const std::lock_guard lock(stateMutex);
    if (!suggestFirstLoginState) return;
    std::int32_t& state = suggestFirstLoginState->state;
    switch (state) {
    case kPasswordOnlyOffered:
        state = secondFactor ? kPasswordOnlyRefused : kSuggesting;
        break;
    case kSuggesting:
        state = secondFactor ? kPasswordOnlyOffered : kNoMethods;
        break;
    case kPasswordOnlyRefused:
    case kNoMethods:
        nc::logging::error("Suggest first login feature on invalid situation, internal error");
        suggestFirstLoginState.reset();
        break;
    default:
        state = kPasswordOnlyOffered;
        break;
    }
}

HRESULT MFACredential::_toggleSuggestFirstLogin()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    if (!getSuggestFirstLoginState()) return S_OK;
    // Whatever happens below, the press of "Try now" has had its layout.
    struct ClearPendingOnExit {
        MFACredential& tile;
        ~ClearPendingOnExit()
        {
            const std::lock_guard lock(tile.stateMutex);
            if (tile.suggestFirstLoginState) tile.suggestFirstLoginState->pending = false;
        }
    } clearPending{*this};

    const std::shared_ptr<User> tileUser = getUser();
    if (!tileUser) {
        nc::logging::debug("User must been loaded in order to use 'suggest first login' feature");
        return S_OK;
    }
    if (!tileUser->getLoginFlowStatus()) {
        nc::logging::debug("User login flow status must been calculated in order to use 'suggest "
                           "first login' feature");
        return S_OK;
    }

    std::optional<SuggestFirstLoginState> current = getSuggestFirstLoginState();
    if (current && current->state == kFresh) _initSuggestFirstLoginCurrentState();
    if (!getSuggestFirstLoginState()) return S_OK;
    nc::logging::debug("Showing 'suggest first login' feature");
    _updateSuggestFirstLoginState();
    current = getSuggestFirstLoginState();
    if (!current) return S_OK;

    HRESULT hr = _showSuggestFirstLoginMessage();
    if (FAILED(hr)) {
        nc::logging::error("Error trying set the UI message for the 'suggest first login' feature");
        return hr;
    }
    const bool linkShown = current->state == kPasswordOnlyOffered || current->state == kSuggesting;
    hr = _setFieldMessage(kTryNow, linkShown ? CPFS_DISPLAY_IN_SELECTED_TILE : CPFS_HIDDEN,
                          kTryNowMessage, u"");
    if (FAILED(hr)) {
        nc::logging::error(
            "Error trying set the button message for the 'suggest first login' feature");
        return hr;
    }
    if (current->state == kSuggesting) {
        const std::u16string label = message(kDontAskAgainMessage);
        hr = Credential::SetCheckboxValueInternal(kDontAskAgain,
                                                  current->dontAskAgain ? TRUE : FALSE,
                                                  label.c_str());
        if (SUCCEEDED(hr))
            hr = setFieldState(kDontAskAgain, CPFS_DISPLAY_IN_SELECTED_TILE, CPFIS_NONE, true);
    } else {
        hr = setFieldState(kDontAskAgain, CPFS_HIDDEN, CPFIS_NONE, true);
    }
    return hr;
}

HRESULT MFACredential::_showSuggestFirstLoginMessage()
{
    const std::optional<SuggestFirstLoginState> current = getSuggestFirstLoginState();
    if (!current) return S_OK;
    switch (current->state) {
    case kPasswordOnlyOffered:
        return _showFieldMessage(kSuggestionMessage, 160, glyphs::lightBulb());
    case kPasswordOnlyRefused:
        return _showFieldMessage(kSuggestionMessage, 161, glyphs::warning());
    case kSuggesting:
        return _showFieldMessage(kSuggestionMessage, 156, glyphs::lightBulb());
    case kNoMethods:
        return _showFieldMessage(kSuggestionMessage, 159, glyphs::warning());
    default:
        return S_OK;
    }
}

void MFACredential::_handleSuggestFirstLoginBtnAction()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    bool discardPasswordOnly = false;
    {
        const std::lock_guard lock(stateMutex);
        if (!getUser() || !suggestFirstLoginState) {
            nc::logging::error(
                "Internal error, invalid scenario on 'suggest first login' feature button");
            return;
        }
        suggestFirstLoginState->pending = true;
        discardPasswordOnly = suggestFirstLoginState->state == kSuggesting;
    }
    _reloadMFA(discardPasswordOnly);
}

HRESULT MFACredential::SetCheckboxValueInternal(DWORD dwFieldID, BOOL bChecked, LPCWSTR label)
{
    // LogonUI's tick may come while a background load draws the same check box.
    const std::lock_guard layout(layoutMutex);
    const HRESULT hr = Credential::SetCheckboxValueInternal(dwFieldID, bChecked, label);
    if (SUCCEEDED(hr) && dwFieldID == kDontAskAgain) {
        const std::lock_guard lock(stateMutex);
        if (suggestFirstLoginState) suggestFirstLoginState->dontAskAgain = bChecked != FALSE;
    }
    return hr;
}

// ---- Installed without identity server ----------------------------------------------------------

std::pair<HRESULT, bool> MFACredential::_toggleInstalledWihoutIDPConnectionMessage(bool online)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    if (!nc::installation_without_idp::checkFirstIDPConnection(online)) return {S_OK, false};
    const HRESULT hr =
        _showFieldMessage(kInstalledWithoutIdp, kInstalledWithoutIdpMessage, glyphs::warning());
    return {hr, SUCCEEDED(hr)};
}

// ---- Grace period -------------------------------------------------------------------------------

HRESULT MFACredential::_toggleGracePeriod(bool installedWithoutIdpMessageShown, bool online)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    nc::Environment& environment = nc::getEnvironment();
    if (!nc::grace_period::isGracePeriodEnabled() || !environment.gracePeriodPasswordOnly.load())
        return S_OK;

    const bool active = nc::grace_period::isGracePeriodActive();
    const bool skip = environment.skipGraceValidation.load();
    if (!installedWithoutIdpMessageShown && !_have2FA() && (skip || !online))
        return _toggleGracePeriodErrorNo2FA(online);

    const auto [glyph, notice] = gracePeriodNotice(active);
    if (installedWithoutIdpMessageShown) return _showFieldText(kGracePeriodTop, notice, glyph);

    HRESULT hr = S_OK;
    if (skip) {
        if (!_isSeedCachingPending())
            hr = _showFieldMessage(kGracePeriodTop, kSecondFactorRequiredMessage,
                                   glyphs::lightBulb());
        if (SUCCEEDED(hr) && active) {
            hr = _showFieldMessage(kGracePeriodCommand, kSwitchToPasswordOnlyMessage,
                                   glyphs::lightBulb());
            if (SUCCEEDED(hr)) hr = _showFieldText(kGracePeriodBottom, notice, glyph);
        }
        return hr;
    }
    // The link acts only while the period runs: in its last password-only logon it is not drawn.
    if (online && active)
        hr = _showFieldMessage(kGracePeriodCommand, kSwitchToSecondFactorMessage,
                               glyphs::lightBulb());
    if (SUCCEEDED(hr)) hr = _showFieldText(kGracePeriodTop, notice, glyph);
    return hr;
}

HRESULT MFACredential::_toggleGracePeriodErrorNo2FA(bool online)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    if (_have2FA()) return static_cast<HRESULT>(kSecondFactorStillRequired);

    nc::Environment& environment = nc::getEnvironment();
    environment.skipGraceValidation.store(false);
    HRESULT hr = _showFieldMessage(kGracePeriodBottom,
                                   online ? kNoMethodsMessage : kNoOnlineServerMessage,
                                   glyphs::warning());
    if (SUCCEEDED(hr) && nc::grace_period::isGracePeriodActive()) {
        hr = _showFieldMessage(kGracePeriodCommand, kTryAgainMessage, glyphs::retryArrow());
        if (SUCCEEDED(hr)) {
            const auto [glyph, notice] = gracePeriodNotice(true);
            hr = _showFieldText(kGracePeriodTop, notice, glyph);
        }
    }
    return hr;
}

void MFACredential::_handleGracePeriodBtnAction()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    // The choice applies to the load that follows it, which needs a user to resolve.
    if (!getUser()) {
        nc::logging::debug("Grace period button press without a user, nothing changed");
        return;
    }
    // The choice exists only for a grace period that runs: without one it would turn a second-
    // factor list that cannot be had into the password alone (the resolver checks again when it
    // decides, for a period that runs out in between).
    if (!nc::grace_period::isGracePeriodActive()) {
        nc::logging::debug("Grace period button press while no grace period is in force, nothing "
                           "changed");
        return;
    }
    nc::LoginFlow::LoginFlowResolver::getInstance().invalidateLFResolutions();
    nc::logging::debug("Reloading MFA...");
    nc::Environment& environment = nc::getEnvironment();
    environment.authenticator->InvalidateIsOnlineCache();
    // One read-modify-write: a layout clearing the flag meanwhile cannot be lost between a read
    // and a write, and the load gets exactly the value this press produced.
    bool skip = environment.skipGraceValidation.load();
    while (!environment.skipGraceValidation.compare_exchange_weak(skip, !skip)) {
    }
    _executeLoadMfaOnBackground(true, false, !skip);
}

}  // namespace kestrov
