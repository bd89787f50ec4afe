// The change-password state's part of the logon attempt. Not built yet: its Connect and its
// serialization answer E_NOTIMPL.
#include "mfa/mfa_credential.h"

namespace kestrov {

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

}  // namespace kestrov
