// kestrov::LoadSmartCardsCredential: the placeholder shown while no card has been read. Selecting
// it asks the provider to read the connected cards (never on LogonUI's thread); the provider then
// replaces it by the card tiles it found. It never hands out a credential.
#pragma once

#include <memory>

#include "mfa/mfa_credential.h"

namespace kestrov {

class LoadSmartCardsCredential : public MFACredential {
public:
    // `user` may be empty: the placeholder of any user.
    LoadSmartCardsCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                             CredentialOwner* owner, std::shared_ptr<User> user);
    ~LoadSmartCardsCredential() override;

    // Starts the provider's reading of the connected cards (or shows its loading message while
    // one runs); never auto-logon.
    HRESULT SetSelectedInternal(BOOL* pbAutoLogon) override;
    // Never a credential: "not finished".
    HRESULT GetSerializationInternal(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                     LPWSTR* ppszOptionalStatusText,
                                     CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    // Hides the loading message and asks for a card again.
    HRESULT hideSmartcardLoadingMessage() override;
    // 125.
    UINT _getTileImageId() override;
    // "Load Smart card Logon".
    int _getTitleMessageId() override;
    // Smartcard.
    nc::LastUsedAuthenticationMethod getAuthMethod() override;
    HRESULT _configureFirstFactor() override;
    // 10.
    DWORD _getFirstFactorFieldId() override;
    bool _isFirstFactorCompleted() override;
    void _onUIConfigured() override;
    void _onMFALoadedInBackground() override;
    // Nothing read from storage: the placeholder keeps no password.
    bool _keptReadStillRight() override { return true; }
    void _wipeKeptRead() override {}
    // Nothing, both: the loading tile hands Windows no block, so no refusal reaches it.
    void _offerDroppedFirstFactor() override {}
    void _offerDroppedOldPassword() override {}
    // Whoever's password changes, no new card can be used meanwhile: message 90, without reading
    // the cards, as a screen of the state (its end lays the placeholder out anew, and it reads).
    std::optional<HRESULT> _showInChangeState(const ChangeStateLook& look) override;

    // The status screen with "Connect a smart card" in field 10.
    HRESULT _showConnectSCMessage();
};

}  // namespace kestrov
