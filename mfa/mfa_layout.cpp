// The multi-factor tile's layout once its user's login-flow status is known: the screen by the
// status' action, the notices every non-rejecting layout adds, the security-question fields, the
// password-expiry notice, the focus rule, the user line and the Submit button's place.
#include <mutex>
#include <optional>
#include <string>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "identity/password_expiry/password_expiry.h"
#include "identity/windows_user/windows_user.h"
#include "loginflow/capability_types.h"
#include "machine/sessions/remote_sessions.h"
#include "machine/windows/utilities.h"
#include "mfa/mfa_credential.h"
#include "mfa/time_left_text.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/text_conversion.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"

namespace kestrov {
namespace {

constexpr DWORD kSeparator = toIndex(FieldId::Separator);
constexpr DWORD kTopWarning = toIndex(FieldId::TopWarning);
constexpr DWORD kUsernameText = toIndex(FieldId::UsernameText);
constexpr DWORD kPassword = toIndex(FieldId::Password);
constexpr DWORD kSelectSecondFactor = toIndex(FieldId::SelectSecondFactor);
constexpr DWORD kMethods = toIndex(FieldId::SecondFactorMethods);
constexpr DWORD kDevices = toIndex(FieldId::SecondFactorDevices);
constexpr DWORD kOtp = toIndex(FieldId::Otp);
constexpr DWORD kFirstKbQuestion = toIndex(FieldId::KbQuestion1);
constexpr DWORD kKbAnswer2 = toIndex(FieldId::KbAnswer2);
constexpr DWORD kLastKbAnswer = toIndex(FieldId::KbAnswer3);
constexpr DWORD kSubmit = toIndex(FieldId::Submit);
constexpr DWORD kGracePeriodCommand = toIndex(FieldId::GracePeriodCommand);
constexpr DWORD kStatusLine = toIndex(FieldId::Status);
constexpr DWORD kPasswordExpiry = toIndex(FieldId::PasswordExpiryWarning);
constexpr DWORD kRedirectLink = toIndex(FieldId::RedirectLink);
constexpr DWORD kBottomWarning = toIndex(FieldId::BottomWarning);
constexpr DWORD kUsernameEdit = toIndex(FieldId::UsernameEdit);

constexpr int kChooseMethodMessage = 36;       // "Choose an Authentication Method:"
constexpr int kCredUIChooseMessage = 115;      // "Please enter the admin password and select ..."
constexpr int kRedirectLinkMessage = 45;       // "Click here to proceed."
constexpr int kAdditionalInfoMessage = 76;     // "Additional information required."
constexpr int kSelfSignedMessage = 107;        // "Warning! 'allow_self_signed' is enabled. ..."
constexpr int kFirstLoginMessage = 124;        // "Please login for the first time to enable ..."
constexpr int kPasswordExpiryMessage = 174;    // "Your password will expire in %s"
constexpr int kDividerMessage = 113;           // a line of 47 underscores
constexpr int kAccessDeniedCode = 1437;        // "Access is denied."
constexpr std::int32_t kAccessLevelGracePeriodLimit = 3;

std::u16string message(int id) { return nc::utf8ToWide(nc::i18n::getMessage(id)); }

const CREDENTIAL_PROVIDER_FIELD_STATE kShown = CPFS_DISPLAY_IN_SELECTED_TILE;

}  // namespace

// ---- The layout by action -----------------------------------------------------------------------

MFACredential::LayoutInputs MFACredential::_askLayoutInputs()
{
    LayoutInputs inputs;
    inputs.online = nc::getEnvironment().authenticator->IsOnline();
    return inputs;
}

void MFACredential::_configureUI(const LayoutInputs& inputs)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    // A background load lays the tile out while LogonUI's thread may choose in the lists, tick
    // the check box, reset the tile or change its user: the two never change the fields at the
    // same time, and the user read here stays the tile's until the layout is done.
    const std::lock_guard layout(layoutMutex);
    const std::shared_ptr<User> owner = getUser();
    const std::optional<nc::LoginFlow::LoginFlowStatus> status =
        owner ? owner->getLoginFlowStatus() : std::nullopt;
    if (!owner || !status)
        throw nc::FatalErrorException(
            "User not initiated for the credential. Credential is on invalid state.");

    if (_isChangePasswordState()) {
        _layOutChangeStateScreen();
        return;
    }

    // From here on an attempt goes by this decision; a layout that fails leaves none to go by.
    _setLaidOutStatus(*status);
    try {
        _layOutFor(*status, inputs);
    } catch (...) {
        _setLaidOutStatus(std::nullopt);
        throw;
    }
}

void MFACredential::_setLaidOutStatus(const std::optional<nc::LoginFlow::LoginFlowStatus>& status)
{
    const std::lock_guard lock(stateMutex);
    if (status)
        laidOutStatus = LaidOutStatus{status->action, status->reason, status->created,
                                      status->expires};
    else
        laidOutStatus.reset();
}

void MFACredential::_layOutFor(const nc::LoginFlow::LoginFlowStatus& status,
                               const LayoutInputs& inputs)
{
    uiManager._startTransactionalMode();
    const UIManager::_endTransactionalModeOnExit endTransaction(uiManager);

    _cleanAndHideMessage(kBottomWarning);
    _cleanAndHideMessage(kTopWarning);
    // A layout may come on top of an earlier one without the loading screen between them (a new
    // selection of a tile laid out already). The grace-period link is drawn only by the notices of
    // this layout, and only while the period runs: one an earlier layout drew must not outlive it,
    // on the screen or in the state a click is checked against.
    setFieldState(kGracePeriodCommand, CPFS_HIDDEN, CPFIS_NONE, true);

    HRESULT hr = _configureFirstFactor();
    if (hr != S_OK)
        throw nc::WrappedException(static_cast<std::int32_t>(hr),
                                   "Error trying to configure the first factor");
    setFieldState(kStatusLine, CPFS_HIDDEN, CPFIS_NONE, true);

    switch (status.action) {
    case nc::LoginFlow::kReject:
        _configureRejectLogin();
        return;
    case nc::LoginFlow::kAskForSecondFactor:
        hr = _configureForMFA();
        if (hr != S_OK)
            throw nc::WrappedException(static_cast<std::int32_t>(hr),
                                       "Error trying to configure for MFA");
        break;
    case nc::LoginFlow::kPasswordOnly:
        _attempt()->markValidated();
        break;
    case nc::LoginFlow::kRedirect:
        _attempt()->markValidated();
        _configureRedirectForm();
        return;
    }

    _toggleCommonFields(inputs);
    setFieldState(kSubmit, kShown, CPFIS_NONE, true);
    // The method preselected above may be a security key that this remote session's WebAuthn
    // service cannot serve: its refusal hid Submit, which showing Submit must not undo.
    if (status.action == nc::LoginFlow::kAskForSecondFactor && rs::IsRemoteSession())
        _checkFidoFactorsAvailabilityOnRemote();
    _onUIConfigured();
    _setFocus();
}

HRESULT MFACredential::_configureForMFA()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    HRESULT hr = _showFieldMessage(kSelectSecondFactor, kChooseMethodMessage, u"");
    setFieldState(kMethods, kShown, CPFIS_NONE, true);
    setFieldState(kDevices, kShown, CPFIS_NONE, true);

    const std::shared_ptr<User> owner = getUser();
    const std::optional<nc::LoginFlow::LoginFlowStatus> status =
        owner ? owner->getLoginFlowStatus() : std::nullopt;
    {
        const std::lock_guard lock(stateMutex);
        capabilityTable->rows.clear();
        capabilityTable->selectedRow = 0;
        capabilityTable->selectedItem = 0;
        if (status)
            for (const nc::Capability& capability : status->capabilities)
                capabilityTable->AddEntry(capability);
    }

    // LogonUI names a user shown by SID itself; other tiles name theirs in the user line.
    if (sidMode == SidMode::User)
        hr = setFieldState(kUsernameText, CPFS_HIDDEN, CPFIS_NONE, true);
    else if (owner)
        hr = _setUserFieldText(nc::utf8ToWide(owner->GetQualifiedName()));

    if (cpus == CPUS_CREDUI) uiManager.UpdateStatus(cpus, message(kCredUIChooseMessage));

    if (FAILED(hr)) return hr;
    return _populate2FACombobox();
}

HRESULT MFACredential::_configureRejectLogin()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    const HRESULT hr =
        _showErrorScreenView(nc::utf8ToWide(translateStatus(kAccessDeniedCode)), true);
    const std::shared_ptr<User> owner = getUser();
    if (sidMode != SidMode::User && owner)
        return _setUserFieldText(nc::utf8ToWide(owner->GetQualifiedName()));
    return hr;
}

HRESULT MFACredential::_configureRedirectForm()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    HRESULT hr = _showFieldText(kStatusLine, message(kAdditionalInfoMessage), glyphs::warning());
    if (SUCCEEDED(hr)) hr = setFieldState(kPassword, CPFS_HIDDEN, CPFIS_NONE, true);
    if (SUCCEEDED(hr)) hr = _showFieldText(kRedirectLink, message(kRedirectLinkMessage), glyphs::link());
    if (SUCCEEDED(hr)) hr = _toggleRetryBtn(true);
    // The form replaces the logon: a Submit the first factor's fields brought along goes.
    if (SUCCEEDED(hr)) hr = setFieldState(kSubmit, CPFS_HIDDEN, CPFIS_NONE, true);
    return hr;
}

// ---- Notices ------------------------------------------------------------------------------------

HRESULT MFACredential::_toggleCommonFields(const LayoutInputs& inputs)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    const nc::Configuration& configuration = nc::getEnvironment().configuration;

    // Each step runs only while the ones before it succeeded; a positive answer (the grace
    // period's "no second factor" notice) counts as success.
    HRESULT hr = _toggleSSPR();
    if (SUCCEEDED(hr)) {
        if (configuration.allow_self_signed)
            _addAlertMessage(kSelfSignedMessage, glyphs::warning());
        hr = _toggleBetaWarning();
    }
    bool installedWithoutIdpShown = false;
    if (SUCCEEDED(hr)) {
        const auto [result, shown] = _toggleInstalledWihoutIDPConnectionMessage(inputs.online);
        hr = result;
        installedWithoutIdpShown = shown;
    }
    if (SUCCEEDED(hr) && configuration.access_level < kAccessLevelGracePeriodLimit)
        hr = _toggleGracePeriod(installedWithoutIdpShown, inputs.online);
    if (SUCCEEDED(hr)) {
        if (_isSeedCachingPending()) _addAlertMessage(kFirstLoginMessage, glyphs::lightBulb());
        hr = _tooglePasswordExpiryWarning();
        const HRESULT suggestion = _toggleSuggestFirstLogin();
        if (SUCCEEDED(hr)) hr = suggestion;
        if (configuration.smartcard_authentication_enabled && owner() != nullptr &&
            owner()->getLoadConnectedScTaskStatus() == 1) {
            const HRESULT loading = showSmartcardLoadingMessage();
            if (SUCCEEDED(hr)) hr = loading;
        }
    }
    if (SUCCEEDED(hr) && _have2FA()) hr = _toogleOfflineBtnAndMsg(inputs.online);
    return hr;
}

HRESULT MFACredential::_tooglePasswordExpiryWarning()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    const std::shared_ptr<User> owner = getUser();
    if (!owner || !nc::password_expired::is_feature_enabled()) return S_OK;
    const std::int64_t expiry = owner->passwordExpiryDate();
    if (expiry == 0 || !nc::password_expired::is_in_future(expiry) || owner->domain.isLocal())
        return S_OK;

    const nc::password_expired::TimeLeft left = nc::password_expired::get_time_left(expiry);
    const std::string text = timeLeftText(left);
    nc::logging::warn("Password for ", owner->GetUpn(), " will expire on ", text);
    if (left.days >= nc::getEnvironment().configuration.password_expiration_alert) return S_OK;
    return _showFieldText(kPasswordExpiry,
                          nc::utf8ToWide(nc::i18n::getMessage(kPasswordExpiryMessage, text.c_str())),
                          glyphs::lightBulb());
}

HRESULT MFACredential::_showUIDividerIfNeeded()
{
    if (!util::IsWindows10OrGreater() || cpus != CPUS_CREDUI) return S_OK;
    return _showFieldMessage(kSeparator, kDividerMessage, u"");
}

// ---- Parts that follow the selected method ------------------------------------------------------

HRESULT MFACredential::_toggle2FADevicesCombobox(int row)
{
    QV_TRACE(nc::logging::DEBUG, "row=", row);
    std::string type;
    const bool found = _rowTypeName(row, type);
    const bool noDevices =
        found && (type == "kbq" || type == "yubikey" || type == "pin" || type == "fido2");
    HRESULT hr = setFieldState(kDevices, noDevices ? CPFS_HIDDEN : kShown, CPFIS_NONE, true);
    if (SUCCEEDED(hr)) hr = setFieldState(kOtp, CPFS_HIDDEN, CPFIS_NONE, true);
    if (SUCCEEDED(hr)) {
        DWORD adjacent = kDevices;
        if (found && type == "fido2") adjacent = kMethods;
        if (found && type == "kbq") adjacent = kLastKbAnswer;
        hr = uiManager.SetFieldSubmitButton(kSubmit, adjacent);
    }
    return hr;
}

HRESULT MFACredential::_toggleKBQ(const std::string& typeName)
{
    QV_TRACE(nc::logging::DEBUG, "typeName=", typeName);
    HRESULT hr = S_OK;
    for (DWORD fieldId = kFirstKbQuestion; fieldId <= kLastKbAnswer && SUCCEEDED(hr); ++fieldId)
        hr = setFieldState(fieldId, CPFS_HIDDEN, CPFIS_NONE, true);
    if (FAILED(hr) || typeName != "kbq") return hr;

    const std::shared_ptr<User> owner = getUser();
    const std::optional<nc::LoginFlow::LoginFlowStatus> status =
        owner ? owner->getLoginFlowStatus() : std::nullopt;
    if (!status) return hr;
    // The first question fills the last pair of fields, the next one the pair above it.
    DWORD answer = kLastKbAnswer;
    for (const nc::Capability& capability : status->capabilities) {
        if (capability.type != "kbq") continue;
        if (answer < kFirstKbQuestion + 1) break;
        hr = _showFieldText(answer - 1, nc::utf8ToWide(capability.name), u"");
        if (SUCCEEDED(hr)) hr = setFieldState(answer, kShown, CPFIS_NONE, true);
        if (FAILED(hr)) return hr;
        answer -= 2;
    }
    return hr;
}

// ---- Focus, user line, Submit -------------------------------------------------------------------

void MFACredential::_setFocus()
{
    DWORD fieldId = _getFirstFactorFieldId();
    const bool complete = _isFirstFactorCompleted();
    if (complete) {
        fieldId = kSubmit;
        std::string type;
        if (_have2FA() && _rowTypeName(_selection().first, type)) {
            if (nc::IsPasscodeCapability(type) && !nc::IsSendPasscodeCapability(type))
                fieldId = kOtp;
            else if (type == "kbq")
                fieldId = kKbAnswer2;
        }
    }
    nc::logging::debug("First factor completed: ", complete ? "true" : "false",
                       ", focus on field ", fieldId);
    CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_HIDDEN;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_NONE;
    const bool known = SUCCEEDED(GetFieldStateInternal(fieldId, &state, &interactive));
    // Focusing hides the field and shows it again so that LogonUI moves the caret. A field the
    // layout keeps hidden (the second answer with one question, Submit while FIDO2 is refused)
    // must not appear through that: LogonUI is told it is hidden once more.
    _setFieldFocus(fieldId);
    if (known && state == CPFS_HIDDEN) uiManager.SetFieldState(fieldId, CPFS_HIDDEN);
}

HRESULT MFACredential::_setUserFieldText(const std::u16string& text)
{
    const HRESULT hr = SetStringValueInternal(kUsernameText, text.c_str(), true);
    if (FAILED(hr)) return hr;
    return setFieldState(kUsernameText, kShown, CPFIS_NONE, true);
}

HRESULT MFACredential::GetSubmitButtonValueInternal(DWORD dwFieldID, DWORD* pdwAdjacentTo)
{
    nc::logging::xtrace("kestrov::MFACredential::GetSubmitButtonValueInternal", "(",
                        "dwFieldID=", dwFieldID, ")");
    if (dwFieldID != kSubmit || pdwAdjacentTo == nullptr) return E_INVALIDARG;
    *pdwAdjacentTo = kUsernameEdit;
    return S_OK;
}

}  // namespace kestrov
