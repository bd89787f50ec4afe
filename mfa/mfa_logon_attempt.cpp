// The rest of the logon attempt of the multi-factor tile: the result, the change-password state
// and the command links. Not built yet: the COM entries answer E_NOTIMPL, and the operations
// behind them do nothing.
#include "mfa/mfa_credential.h"
#include "runtime/log.h"

namespace kestrov {

HRESULT MFACredential::ReportResultInternal(NTSTATUS, NTSTATUS, LPWSTR*,
                                            CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return E_NOTIMPL;
}

HRESULT MFACredential::CommandLinkClickedInternal(DWORD) { return E_NOTIMPL; }

HRESULT MFACredential::_connectInternalChangePassword(IQueryContinueWithStatus*)
{
    return E_NOTIMPL;
}

HRESULT MFACredential::_serializeChangePassword(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                                                CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*,
                                                LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return E_NOTIMPL;
}

HRESULT MFACredential::_reportResultFailed(NTSTATUS, NTSTATUS, LPWSTR*,
                                           CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return E_NOTIMPL;
}

HRESULT MFACredential::_reportResultSucceed(NTSTATUS, NTSTATUS, LPWSTR*,
                                            CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return E_NOTIMPL;
}

void MFACredential::_onAuthenticationFailed() {}
void MFACredential::_onAuthenticationSucceed() {}
void MFACredential::_enterChangePasswordState() {}
void MFACredential::_leaveChangePasswordState() {}
void MFACredential::_handleRedirectBtnAction() {}
void MFACredential::_handleRetryBtnAction() {}

}  // namespace kestrov
