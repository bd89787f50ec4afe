#include "credentials/rdp_password_credential.h"

#include <utility>

#include "tiles/field_ids.h"

namespace kestrov {

RDPPasswordCredential::RDPPasswordCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                                             CredentialOwner* owner, std::shared_ptr<User> user)
    : MFACredential(cpus, flags, owner, std::move(user))
{
    sidMode = SidMode::OtherUser;
}

RDPPasswordCredential::~RDPPasswordCredential() { _child_finalization(); }

nc::LastUsedAuthenticationMethod RDPPasswordCredential::getAuthMethod() { return nc::kPassword; }

HRESULT RDPPasswordCredential::_abortLogin(int errorCode,
                                           CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                           CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                           LPWSTR* ppszOptionalStatusText,
                                           CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    return MFACredential::_abortLogin(errorCode, pcpgsr, pcpcs, ppszOptionalStatusText,
                                      pcpsiOptionalStatusIcon);
}

HRESULT RDPPasswordCredential::_failLogin(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                          CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                          LPWSTR* ppszOptionalStatusText,
                                          CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    return MFACredential::_failLogin(pcpgsr, pcpcs, ppszOptionalStatusText,
                                     pcpsiOptionalStatusIcon);
}

HRESULT RDPPasswordCredential::_configureFirstFactor() { return S_OK; }

DWORD RDPPasswordCredential::_getFirstFactorFieldId() { return toIndex(FieldId::Password); }

bool RDPPasswordCredential::_isFirstFactorCompleted() { return false; }

void RDPPasswordCredential::_onUIConfigured() {}

void RDPPasswordCredential::_onMFALoadedInBackground() {}

HRESULT RDPPasswordCredential::_showSuggestFirstLoginMessage()
{
    return MFACredential::_showSuggestFirstLoginMessage();
}

}  // namespace kestrov
