// The credential dialog's attempt: the dialog never calls Connect, so GetSerialization runs it
// itself (its texts in the dialog's status field), then validates and packs as on the logon
// screens. The dialog gets the packed credential in every case; whether the attempt counts as a
// success decides the bookkeeping and whether the tile starts over.
#include "identity/windows_user/windows_user.h"
#include "loginflow/login_result_notification.h"
#include "machine/windows/check_credentials.h"
#include "mfa/mfa_credential.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"

namespace kestrov {

HRESULT MFACredential::_getSerializationCredUI(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    if (pcpgsr == nullptr || pcpcs == nullptr || ppszOptionalStatusText == nullptr ||
        pcpsiOptionalStatusIcon == nullptr)
        return E_INVALIDARG;
    // What went wrong is kept on the attempt, which the serialization raises.
    _callConnectExplicitly();

    HRESULT hr = E_FAIL;
    bool succeeded = false;
    try {
        hr = _serializeByState(pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
        succeeded = SUCCEEDED(hr);
        // The user is read after the serialization, which may have given the tile its user.
        const std::shared_ptr<User> tileUser = getUser();
        if (succeeded && *pcpgsr == CPGSR_RETURN_CREDENTIAL_FINISHED && _hasUserPassword())
            succeeded = tileUser && nc::win::CheckCredentials(tileUser->getLogonName(),
                                                              tileUser->domain.flatName(),
                                                              tileUser->GetPasswordFor(getId()));
    } catch (const nc::FailLoginException& e) {
        const std::shared_ptr<User> tileUser = getUser();
        if (tileUser && _shouldNotifyIdp(e.getCode()))
            nc::LoginFlow::NotifyAuthenticationCancelled(tileUser, _attempt()->capability());
        hr = _failLogin(pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
        succeeded = false;
    }
    // The dialog books the result here; no ReportResult answers what it was handed.
    const std::shared_ptr<HandOut> handedOut = _takeHandOut();

    if (succeeded && *pcpgsr == CPGSR_RETURN_CREDENTIAL_FINISHED) {
        if (handedOut && handedOut->kind == HandOut::Kind::Logon)
            _onAuthenticationSucceed(*handedOut);
        return hr;
    }
    if (succeeded && *pcpgsr != CPGSR_NO_CREDENTIAL_FINISHED) return hr;

    // The refusal restarts the tile only while the attempt is still the tile's: an attempt
    // replaced meanwhile hands out nothing, and the tile is left to its new attempt. The new
    // selection is the tile kind's own code: it runs once the layout lock is let go, at the end
    // of this call.
    return _endCall(
        pcpgsr,
        [&] {
            if (getUser()) _onAuthenticationFailed();
            _selectAnewAfterLocks();
            return hr;
        },
        pcpcs);
}

}  // namespace kestrov
