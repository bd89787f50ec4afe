#include "credentials/load_smart_cards_credential.h"

#include <utility>

#include "tiles/field_ids.h"

namespace kestrov {

LoadSmartCardsCredential::LoadSmartCardsCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus,
                                                   DWORD flags, CredentialOwner* owner,
                                                   std::shared_ptr<User> user)
    : MFACredential(cpus, flags, owner, std::move(user))
{
}

LoadSmartCardsCredential::~LoadSmartCardsCredential() { _child_finalization(); }

HRESULT LoadSmartCardsCredential::SetSelectedInternal(BOOL* pbAutoLogon)
{
    return MFACredential::SetSelectedInternal(pbAutoLogon);
}

HRESULT LoadSmartCardsCredential::GetSerializationInternal(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*, LPWSTR*, CREDENTIAL_PROVIDER_STATUS_ICON*)
{
    if (pcpgsr == nullptr) return E_INVALIDARG;
    *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    return S_OK;
}

HRESULT LoadSmartCardsCredential::hideSmartcardLoadingMessage()
{
    return MFACredential::hideSmartcardLoadingMessage();
}

UINT LoadSmartCardsCredential::_getTileImageId() { return 125; }

int LoadSmartCardsCredential::_getTitleMessageId() { return MFACredential::_getTitleMessageId(); }

nc::LastUsedAuthenticationMethod LoadSmartCardsCredential::getAuthMethod() { return nc::kSmartcard; }

HRESULT LoadSmartCardsCredential::_configureFirstFactor() { return S_OK; }

DWORD LoadSmartCardsCredential::_getFirstFactorFieldId() { return toIndex(FieldId::SmartCard); }

bool LoadSmartCardsCredential::_isFirstFactorCompleted() { return false; }

void LoadSmartCardsCredential::_onUIConfigured() {}

void LoadSmartCardsCredential::_onMFALoadedInBackground() {}

HRESULT LoadSmartCardsCredential::_showConnectSCMessage() { return S_OK; }

}  // namespace kestrov
