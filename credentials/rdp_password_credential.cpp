// The Remote Desktop tile: the password the connection brought stands for field 12 until an
// attempt with it ends without a logon, and a password-only status submits the tile by itself.
#include "credentials/rdp_password_credential.h"

#include <optional>
#include <utility>

#include "identity/windows_user/windows_user.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"
#include "user_records/user/login_flow_status.h"

namespace kestrov {
namespace {

constexpr DWORD kPassword = toIndex(FieldId::Password);
constexpr DWORD kSubmit = toIndex(FieldId::Submit);
constexpr DWORD kCustomSubmit = toIndex(FieldId::CustomSubmit);
constexpr DWORD kFieldSeparator = toIndex(FieldId::FieldSeparator);
constexpr DWORD kSuggestionMessage = toIndex(FieldId::SuggestFirstLoginMessage);

constexpr int kSignInMessage = 33;           // "Sign in"
constexpr int kClickSignInMessage = 157;     // "Click on "Sign in" button to log in. ..."
// The suggestion's state in which the adaptive verdict granted password-only logon.
constexpr std::int32_t kPasswordOnlyBySuggestion = 3;

}  // namespace

RDPPasswordCredential::RDPPasswordCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                                             CredentialOwner* owner, std::shared_ptr<User> user)
    : MFACredential(cpus, flags, owner, std::move(user))
{
    // LogonUI would show the user's own tile for a SID; the connection's user is named in the
    // tile instead.
    sidMode = SidMode::OtherUser;
}

RDPPasswordCredential::~RDPPasswordCredential()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    _child_finalization();
}

bool RDPPasswordCredential::_holdsPassword()
{
    const std::shared_ptr<User> tileUser = getUser();
    return tileUser && !tileUser->GetPasswordFor(getId()).empty();
}

void RDPPasswordCredential::_dropConnectionPassword()
{
    if (const std::shared_ptr<User> tileUser = getUser()) tileUser->SetPassword(nc::SecureWString());
}

nc::LastUsedAuthenticationMethod RDPPasswordCredential::getAuthMethod() { return nc::kPassword; }

HRESULT RDPPasswordCredential::_abortLogin(int errorCode,
                                           CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                           CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                           LPWSTR* ppszOptionalStatusText,
                                           CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    QV_TRACE(nc::logging::TRACE, "Id=", getId());
    _dropConnectionPassword();
    return MFACredential::_abortLogin(errorCode, pcpgsr, pcpcs, ppszOptionalStatusText,
                                      pcpsiOptionalStatusIcon);
}

HRESULT RDPPasswordCredential::_failLogin(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                          CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                          LPWSTR* ppszOptionalStatusText,
                                          CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    QV_TRACE(nc::logging::TRACE, "Id=", getId());
    _dropConnectionPassword();
    return MFACredential::_failLogin(pcpgsr, pcpcs, ppszOptionalStatusText,
                                     pcpsiOptionalStatusIcon);
}

HRESULT RDPPasswordCredential::_configureFirstFactor()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    if (_holdsPassword()) return setFieldState(kPassword, CPFS_HIDDEN, true);
    HRESULT hr = setFieldState(kPassword, CPFS_DISPLAY_IN_SELECTED_TILE, true);
    if (SUCCEEDED(hr)) hr = uiManager.SetFieldSubmitButton(kSubmit, kPassword);
    return hr;
}

void RDPPasswordCredential::_offerDroppedOldPassword() { _offerOldPasswordField(); }

void RDPPasswordCredential::_offerDroppedFirstFactor()
{
    if (!_holdsPassword() && _laidOutWithout(kPassword)) _redrawFirstFactor();
}

DWORD RDPPasswordCredential::_getFirstFactorFieldId()
{
    return _holdsPassword() ? kSubmit : kPassword;
}

bool RDPPasswordCredential::_isFirstFactorCompleted()
{
    return _holdsPassword() || !uiManager.GetValueFromField(kPassword).empty();
}

void RDPPasswordCredential::_onUIConfigured()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    if (getSuggestFirstLoginState() && !_have2FA())
        _setFieldMessage(kCustomSubmit, CPFS_DISPLAY_IN_SELECTED_TILE, kSignInMessage, u"");
}

void RDPPasswordCredential::_onMFALoadedInBackground()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // The suggestion to log in once with a second factor waits for the user's choice.
    if (getSuggestFirstLoginState()) return;
    const std::shared_ptr<User> tileUser = getUser();
    const std::optional<nc::LoginFlow::LoginFlowStatus> status =
        tileUser ? tileUser->getLoginFlowStatus() : std::nullopt;
    if (status && status->action == nc::LoginFlow::kPasswordOnly && _holdsPassword())
        _askAutoSubmit();
}

HRESULT RDPPasswordCredential::_showSuggestFirstLoginMessage()
{
    if (_have2FA()) return MFACredential::_showSuggestFirstLoginMessage();
    const HRESULT hr = _showFieldText(kFieldSeparator, u"\n", u"");
    if (FAILED(hr)) return hr;
    const std::optional<SuggestFirstLoginState> current = getSuggestFirstLoginState();
    if (!current || current->state != kPasswordOnlyBySuggestion)
        return MFACredential::_showSuggestFirstLoginMessage();
    // The password is at hand: the user is sent to the "Sign in" link of field 28.
    return _showFieldMessage(kSuggestionMessage, kClickSignInMessage, glyphs::lightBulb());
}

}  // namespace kestrov
