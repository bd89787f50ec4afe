// The multi-factor change-password tile: the second factor opens the change screen instead of a
// logon, and an attempt that ends early restarts the tile instead of handing Windows a logon it
// would refuse.
#include "credentials/change_password_mfa_credential.h"

#include <cstdint>
#include <string>
#include <utility>

#include "environment/environment.h"
#include "identity/windows_user/windows_user.h"
#include "runtime/creation_exception.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/secure_buffer.h"
#include "runtime/text_conversion.h"
#include "tiles/field_ids.h"
#include "tiles/glyphs.h"

namespace kestrov {
namespace {

constexpr DWORD kPassword = toIndex(FieldId::Password);
constexpr DWORD kNewPassword = toIndex(FieldId::NewPassword);
constexpr DWORD kSubmit = toIndex(FieldId::Submit);
constexpr DWORD kCommand = toIndex(FieldId::Command);
constexpr DWORD kBottomWarning = toIndex(FieldId::BottomWarning);

constexpr UINT kChangePasswordTileImage = 122;
constexpr int kChangePasswordTitleMessage = 92;      // "Change Password"
constexpr int kUpdateIdpPasswordMessage = 35;        // "Click to update your IdP password"
constexpr int kLocalPasswordWithLinkMessage = 81;    // "... click on link above"
constexpr int kLocalPasswordNoLinkMessage = 82;      // "... please contact your adminstrator ..."

// The tile is of no use without a user: refused before any part of it is built.
std::shared_ptr<User> requireUser(std::shared_ptr<User> user)
{
    if (!user)
        throw nc::CreationException<ChangePasswordMFACredential>("User instance is empty");
    return user;
}

}  // namespace

ChangePasswordMFACredential::ChangePasswordMFACredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                                         DWORD flags, CredentialOwner* owner,
                                                         std::shared_ptr<User> user)
    : MFACredential(cpus, flags, owner, requireUser(std::move(user)))
{
}

ChangePasswordMFACredential::~ChangePasswordMFACredential()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    // The load runs on this object; it must end before any part of the tile goes.
    _child_finalization();
}

UINT ChangePasswordMFACredential::_getTileImageId() { return kChangePasswordTileImage; }

int ChangePasswordMFACredential::_getTitleMessageId() { return kChangePasswordTitleMessage; }

nc::LastUsedAuthenticationMethod ChangePasswordMFACredential::getAuthMethod()
{
    return nc::kPassword;
}

// ---- The attempt --------------------------------------------------------------------------------

HRESULT ChangePasswordMFACredential::GetSerializationInternal(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    HRESULT hr = S_OK;
    try {
        hr = MFACredential::GetSerializationInternal(pcpgsr, pcpcs, ppszOptionalStatusText,
                                                     pcpsiOptionalStatusIcon);
        // A failure, an attempt that goes on, or the change request itself goes out as it is.
        if (FAILED(hr) || *pcpgsr != CPGSR_RETURN_CREDENTIAL_FINISHED || _handedOutChangeRequest())
            return hr;

        // The second factor passed, and _serializeCredentials packed nothing: Windows gets no
        // logon whose result could come back.
        _takeHandOut();
        return _endCall(pcpgsr, [&] {
            nc::logging::debug("Now ask for password reset");
            *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
            _askForNewPassword(getUser());
            return hr;
        });
    } catch (const nc::AbortLoginException& e) {
        nc::logging::error("Abort Login Exception catched: ", e.what());
        return _restartAfterError(e.getCode(), hr, pcpgsr, ppszOptionalStatusText,
                                  pcpsiOptionalStatusIcon);
    } catch (const nc::FailLoginException& e) {
        nc::logging::error("Fail Login Exception catched: ", e.what());
        return _restartAfterError(e.getCode(), hr, pcpgsr, ppszOptionalStatusText,
                                  pcpsiOptionalStatusIcon);
    }
    return hr;
}

void ChangePasswordMFACredential::_askForNewPassword(const std::shared_ptr<User>& tileUser)
{
    // The old password the user just proved, kept on the user for the change request; the local
    // copy is wiped when it leaves scope.
    nc::SecureWString oldPassword;
    if (FAILED(_getPassword(oldPassword)))
        nc::logging::warn("failed to retrieve old password");
    tileUser->SetPassword(oldPassword, getId());

    // The old password was given already: the change screen asks only for the new one.
    const HRESULT entered = _startChangePasswordState();
    if (FAILED(entered)) {
        // Without the change screen the old password has nothing to serve: the attempt ends as
        // any aborted one, and the tile starts over.
        tileUser->SetPassword(nc::SecureWString());
        throw nc::AbortLoginException(nc::err::QV_EFAIL,
                                      "The password change screen could not be shown.");
    }
}

bool ChangePasswordMFACredential::_keepsOldPassword()
{
    const std::shared_ptr<User> tileUser = getUser();
    return tileUser && !tileUser->GetPasswordFor(getId()).empty();
}

HRESULT ChangePasswordMFACredential::_restartAfterError(
    std::int32_t code, HRESULT baseResult, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
    LPWSTR* ppszOptionalStatusText, CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    // Only the tile's current attempt restarts it; one that a reset or another user overtook
    // leaves the tile to its new attempt. The new selection runs once the layout lock is let go,
    // at the end of this call.
    return _endCall(pcpgsr, [&] {
        if (pcpgsr != nullptr) *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
        if (SUCCEEDED(_getStatus(ppszOptionalStatusText, pcpsiOptionalStatusIcon,
                                 translateStatus(code), CPSI_ERROR))) {
            _resetCredential();
            // As LogonUI selecting the tile anew: laid out again for the user's status.
            _selectAnewAfterLocks();
        }
        return baseResult;
    });
}

void ChangePasswordMFACredential::_offerDroppedOldPassword()
{
    // Windows refused a change request and the old password it took from the user went with the
    // refusal: a change screen that went by that password (field 12 hidden) asks for it again.
    _offerOldPasswordField();
}

void ChangePasswordMFACredential::_offerDroppedFirstFactor()
{
    // Nothing: the first step's old password is always typed into field 12, never kept.
}

HRESULT ChangePasswordMFACredential::_applyChangePasswordStateScreen()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    HRESULT hr = MFACredential::_applyChangePasswordStateScreen();
    if (FAILED(hr) || !_keepsOldPassword()) return hr;
    // The change uses the kept password: what field 12 held would be ignored, so it is not
    // offered.
    hr = setFieldState(kPassword, CPFS_HIDDEN, CPFIS_NONE, true);
    _setFieldFocus(kNewPassword);
    return hr;
}

HRESULT ChangePasswordMFACredential::_serializeCredentials(
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*, bool)
{
    return S_OK;
}

HRESULT ChangePasswordMFACredential::_abortLogin(int errorCode,
                                                 CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                                                 CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*,
                                                 LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId(), " errorCode=", errorCode);
    if (const std::shared_ptr<User> tileUser = getUser()) tileUser->SetPassword(nc::SecureWString());
    throw nc::AbortLoginException(errorCode, translateStatus(errorCode));
}

HRESULT ChangePasswordMFACredential::_failLogin(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                                                CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*,
                                                LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    if (const std::shared_ptr<User> tileUser = getUser()) tileUser->SetPassword(nc::SecureWString());
    // No failing logon for Windows: the user reads why, and the tile starts over.
    throw nc::FailLoginException(nc::err::LOGON_VALUE_INCORRECT,
                                 "Something you enter was incorrect.");
}

// ---- Layout -------------------------------------------------------------------------------------

HRESULT ChangePasswordMFACredential::_configureFirstFactor()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    HRESULT hr = setFieldState(kPassword, CPFS_DISPLAY_IN_SELECTED_TILE, true);
    if (SUCCEEDED(hr)) hr = uiManager.SetFieldSubmitButton(kSubmit, kPassword);
    return hr;
}

DWORD ChangePasswordMFACredential::_getFirstFactorFieldId() { return kPassword; }

bool ChangePasswordMFACredential::_isFirstFactorCompleted()
{
    return !uiManager.GetValueFromField(kPassword).empty();
}

void ChangePasswordMFACredential::_onUIConfigured()
{
    QV_TRACE(nc::logging::DEBUG, "Id=", getId());
    const std::shared_ptr<User> tileUser = getUser();
    if (!tileUser) return;
    _setUserFieldText(nc::utf8ToWide(tileUser->GetQualifiedName()));

    // A domain password is changed here; the reset link of the layout is for other tiles.
    if (!tileUser->domain.isLocal()) {
        _cleanAndHideMessage(kCommand);
        return;
    }
    // A local account's password is changed here too, but the identity server keeps a password
    // of its own: the user is told which one changes, and where the other one can be changed.
    if (!nc::getEnvironment().configuration.idm_sspr_url.empty()) {
        const std::u16string link =
            glyphs::link() + nc::utf8ToWide(nc::i18n::getMessage(kUpdateIdpPasswordMessage));
        _showFieldText(kCommand, link, u"");
        _showFieldMessage(kBottomWarning, kLocalPasswordWithLinkMessage, glyphs::lightBulb());
    } else {
        _cleanAndHideMessage(kCommand);
        _showFieldMessage(kBottomWarning, kLocalPasswordNoLinkMessage, glyphs::lightBulb());
    }
}

void ChangePasswordMFACredential::_onMFALoadedInBackground() {}

}  // namespace kestrov
