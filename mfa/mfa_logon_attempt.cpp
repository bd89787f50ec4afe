// The logon attempt of the multi-factor tile: Connect and the serialization. Not built yet: the
// COM entries answer E_NOTIMPL, and the operations behind them do nothing.
#include "mfa/mfa_credential.h"
#include "runtime/log.h"

namespace kestrov {

HRESULT MFACredential::ConnectInternal(IQueryContinueWithStatus*) { return E_NOTIMPL; }

HRESULT MFACredential::GetSerializationInternal(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                                                CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*,
                                                LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return E_NOTIMPL;
}

HRESULT MFACredential::_serializeCredentials(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*, bool)
{
    return E_NOTIMPL;
}

HRESULT MFACredential::_serializeChangePassword(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                                                CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*,
                                                LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return E_NOTIMPL;
}

HRESULT MFACredential::_mfaSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*, LPWSTR*,
                                         CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return E_NOTIMPL;
}

HRESULT MFACredential::_abortLogin(int, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                                   CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*, LPWSTR*,
                                   CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return E_NOTIMPL;
}

HRESULT MFACredential::_timeoutLoginAttempt(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                                            CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*,
                                            LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return E_NOTIMPL;
}

HRESULT MFACredential::_failLogin(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE*,
                                  CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*, LPWSTR*,
                                  CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    return E_NOTIMPL;
}

}  // namespace kestrov
