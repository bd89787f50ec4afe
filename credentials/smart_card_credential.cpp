#include "credentials/smart_card_credential.h"

#include <utility>

#include "tiles/field_ids.h"

namespace kestrov {

SmartCardCredential::SmartCardCredential(
    CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags, CredentialOwner* owner,
    std::shared_ptr<User> user, const nc::smartcard::SmartCardInfo& card,
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& serialization, SidMode mode)
    : MFACredential(cpus, flags, owner, std::move(user)), card_(card)
{
    (void)serialization;
    sidMode = mode;
}

SmartCardCredential::~SmartCardCredential() { _child_finalization(); }

HRESULT SmartCardCredential::SetSelectedInternal(BOOL* pbAutoLogon)
{
    return MFACredential::SetSelectedInternal(pbAutoLogon);
}

UINT SmartCardCredential::_getTileImageId() { return card_.isVirtual ? 126 : 125; }

bool SmartCardCredential::_hasUserPassword() { return false; }

int SmartCardCredential::_getTitleMessageId() { return MFACredential::_getTitleMessageId(); }

nc::LastUsedAuthenticationMethod SmartCardCredential::getAuthMethod() { return nc::kSmartcard; }

HRESULT SmartCardCredential::_serializeCredentials(
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, bool fail)
{
    return MFACredential::_serializeCredentials(pcpcs, fail);
}

HRESULT SmartCardCredential::_abortLogin(int errorCode,
                                         CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                         LPWSTR* ppszOptionalStatusText,
                                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    return MFACredential::_abortLogin(errorCode, pcpgsr, pcpcs, ppszOptionalStatusText,
                                      pcpsiOptionalStatusIcon);
}

HRESULT SmartCardCredential::_failLogin(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                        LPWSTR* ppszOptionalStatusText,
                                        CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    return MFACredential::_failLogin(pcpgsr, pcpcs, ppszOptionalStatusText,
                                     pcpsiOptionalStatusIcon);
}

HRESULT SmartCardCredential::_reportResultFailed(
    NTSTATUS ntsStatus, NTSTATUS ntsSubstatus, LPWSTR* ppszOptionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    return MFACredential::_reportResultFailed(ntsStatus, ntsSubstatus, ppszOptionalStatusText,
                                              pcpsiOptionalStatusIcon);
}

void SmartCardCredential::_onAuthenticationSucceed() { MFACredential::_onAuthenticationSucceed(); }

void SmartCardCredential::_configureUI() { MFACredential::_configureUI(); }

HRESULT SmartCardCredential::_configureFirstFactor() { return S_OK; }

DWORD SmartCardCredential::_getFirstFactorFieldId() { return toIndex(FieldId::Pin); }

bool SmartCardCredential::_isFirstFactorCompleted() { return false; }

void SmartCardCredential::_onUIConfigured() {}

void SmartCardCredential::_onMFALoadedInBackground() {}

bool SmartCardCredential::_isForSmartCard(const nc::smartcard::SmartCardInfo& card) const
{
    return card.readerName == card_.readerName && card.cardName == card_.cardName &&
           card.providerName == card_.providerName && card.containerName == card_.containerName;
}

nc::SecureWString SmartCardCredential::_getPin() { return {}; }

}  // namespace kestrov
