// The logon attempt while the provider holds the change-password state: Connect only gives
// LogonUI about one timer period with the "Changing password..." text (the change itself is made
// by Windows from the serialization), and GetSerialization packs a Kerberos change-password
// request from the old password, the new one and its confirmation.
#include <cstdint>
#include <memory>
#include <string>

#include "com/provider_clsid.h"
#include "identity/security/change_password_request.h"
#include "identity/security/negotiate_package.h"
#include "identity/windows_user/windows_user.h"
#include "mfa/mfa_attempt_support.h"
#include "mfa/mfa_credential.h"
#include "platform/ole32.h"
#include "platform/user32.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/scope_trace.h"
#include "runtime/secure_buffer.h"
#include "runtime/text_conversion.h"
#include "tiles/field_ids.h"

namespace kestrov {

namespace {

constexpr int kConnectingMessage = 39;
constexpr int kPasswordsDidNotMatchMessage = 50;
constexpr int kPasswordRequiredMessage = 72;
// How long Connect shows its text before GetSerialization runs.
constexpr UINT kChangingPasswordPeriodMs = 100;
constexpr char16_t kChangingPassword[] = u"Changing password...";

HRESULT showStatus(IQueryContinueWithStatus* pqcws, const std::u16string& text)
{
    return pqcws->SetStatusMessage(reinterpret_cast<LPCWSTR>(text.c_str()));
}

// Runs the thread's messages until `timer` comes due, the queue is told to quit, or LogonUI no
// longer wants the attempt.
void pumpUntilTimer(IQueryContinueWithStatus* pqcws, UINT_PTR timer)
{
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER && message.hwnd == nullptr && message.wParam == timer)
            return;
        TranslateMessage(&message);
        DispatchMessageW(&message);
        if (pqcws->QueryContinue() != S_OK) return;
    }
}

// The text of a password field, or empty with a WARN line when it cannot be read.
nc::SecureWString readPasswordField(UIManager& uiManager, FieldId field, const char* failure)
{
    try {
        return uiManager.GetValueFromField(toIndex(field));
    } catch (const nc::Exception& e) {
        nc::logging::warn(failure, e.what());
        return nc::SecureWString();
    }
}

}  // namespace

HRESULT MFACredential::_connectInternalChangePassword(IQueryContinueWithStatus* pqcws)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    if (pqcws == nullptr) return E_INVALIDARG;
    if (!_isChangePasswordState()) return E_NOTIMPL;

    const UINT_PTR timer = SetTimer(nullptr, 0, kChangingPasswordPeriodMs, nullptr);
    if (timer == 0) return S_OK;
    showStatus(pqcws, kChangingPassword);
    if (pqcws->QueryContinue() == S_OK) pumpUntilTimer(pqcws, timer);
    KillTimer(nullptr, timer);
    showStatus(pqcws, nc::utf8ToWide(nc::i18n::getMessage(kConnectingMessage)));
    return S_OK;
}

HRESULT MFACredential::_serializeChangePassword(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    QV_TRACE(nc::logging::DEBUG, "Id=", id);
    const std::shared_ptr<User> tileUser = getUser();
    if (!tileUser) return E_FAIL;
    if (!_isChangePasswordState()) {
        // The change under way is another account's (or none is): this tile's user changes
        // nothing here, and the attempt ends refused.
        nc::logging::error("The password change under way is not for user '",
                           tileUser->getLogonName(), "', refused");
        if (pcpgsr != nullptr) *pcpgsr = CPGSR_RETURN_NO_CREDENTIAL_FINISHED;
        return _getStatus(ppszOptionalStatusText, pcpsiOptionalStatusIcon,
                          translateStatus(nc::err::LOGON_ACCESS_DENIED), CPSI_ERROR);
    }

    nc::SecureWString oldPassword;
    if (FAILED(_getPassword(oldPassword))) {
        nc::logging::warn("failed to retrieve old password");
        oldPassword = nc::SecureWString();
    }
    nc::SecureWString newPassword =
        readPasswordField(uiManager, FieldId::NewPassword, "failed to retrieve new password: ");
    nc::SecureWString confirmation = readPasswordField(uiManager, FieldId::ConfirmPassword,
                                                       "failed to retrieve confirm password: ");
    // What was typed leaves the screen whatever happens next.
    for (const FieldId field : {FieldId::Password, FieldId::NewPassword, FieldId::ConfirmPassword})
        SetStringValueInternal(toIndex(field), reinterpret_cast<LPCWSTR>(u""), true);

    if (oldPassword.empty()) {
        // No old password is sent, empty: a screen that went without field 12 (a kept password
        // stood for it, and went) asks for it again, in field 12 or by a finger.
        nc::logging::info("The change screen holds no old password: nothing is sent");
        _offerDroppedOldPassword();
        return _getStatus(ppszOptionalStatusText, pcpsiOptionalStatusIcon,
                          nc::i18n::getMessage(kPasswordRequiredMessage), CPSI_ERROR);
    }
    if (newPassword.empty() || confirmation.empty())
        return _getStatus(ppszOptionalStatusText, pcpsiOptionalStatusIcon,
                          nc::i18n::getMessage(kPasswordRequiredMessage), CPSI_ERROR);
    if (newPassword.view() != confirmation.view())
        return _getStatus(ppszOptionalStatusText, pcpsiOptionalStatusIcon,
                          nc::i18n::getMessage(kPasswordsDidNotMatchMessage), CPSI_ERROR);

    const std::string logonName = tileUser->getLogonName();
    const std::u16string domain = nc::utf8ToWide(tileUser->domain.flatName());
    nc::logging::debug("performing KerbChangePasswordRequest for user '", logonName,
                       "' on domain: '", tileUser->domain.flatName(), "'");
    const std::u16string account = nc::utf8ToWide(logonName);
    KERB_CHANGEPASSWORD_REQUEST request{};
    HRESULT hr = security::KerbChangePasswordRequestInit(
        reinterpret_cast<PCWSTR>(domain.c_str()), reinterpret_cast<PCWSTR>(account.c_str()),
        oldPassword.c_str(), newPassword.c_str(), &request);
    if (SUCCEEDED(hr))
        hr = security::KerbChangePasswordRequestPack(request, &pcpcs->rgbSerialization,
                                                     &pcpcs->cbSerialization);
    if (SUCCEEDED(hr)) {
        // Kept for the biometric enrolment made when Windows has taken the change.
        const bool keep = _shouldKeepTypedPassword();
        if (keep) tileUser->SetNewPassword(newPassword, id);
        ULONG package = 0;
        hr = security::GetNegotiateAuthPackage(&package);
        if (SUCCEEDED(hr)) {
            pcpcs->ulAuthenticationPackage = package;
            pcpcs->clsidCredentialProvider = GetProviderClsid();
            *ppszOptionalStatusText = nullptr;
            *pcpsiOptionalStatusIcon = CPSI_SUCCESS;
            *pcpgsr = CPGSR_RETURN_CREDENTIAL_FINISHED;
            _recordHandOut(HandOut::Kind::ChangeRequest,
                           keep ? newPassword : nc::SecureWString(), oldPassword);
        } else {
            attempt::discardPacked(pcpcs);
        }
    }
    // The request only points into the three wiping strings, which clear themselves as they go.
    return hr;
}

}  // namespace kestrov
