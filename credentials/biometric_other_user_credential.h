// kestrov::BiometricOtherUserCredential: the biometric tile without a user. It listens for any
// finger or face; the account the framework identifies becomes the tile's user (through the
// process's user cache) and then signs in as on the biometric tile of that user. An account
// without a stored password is greeted and sent to its password tile, with a "Cancel" link that
// listens for anyone again.
#pragma once

#include <string>

#include "credentials/biometric_credential.h"

namespace kestrov {

class BiometricOtherUserCredential : public BiometricCredential {
public:
    // Made through Credential::create without a user; `owner` may be null.
    BiometricOtherUserCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                                 CredentialOwner* owner, biometrics::winbio::DeviceType mode);
    ~BiometricOtherUserCredential() override;

    // ---- Overrides, in slot order ---------------------------------------------------------------
    // Drops the user and listens for anyone. The auto-logon answer is never written.
    HRESULT SetSelectedInternal(BOOL* pbAutoLogon) override;
    // The retry arrow and "Cancel".
    std::u16string _getRetryButtonTitle() override;
    // Field 7 cleared and hidden: the greeting names the user.
    void _onUIConfigured() override;
    // "Cancel": the user and its resolutions dropped, listening for anyone.
    void _handleRetryBtnAction() override;
    // The identified account becomes the tile's user when it has a stored password.
    bool _checkIdentifiedSIDAndValidateUser(const std::string& sid) override;
    // The listening screen with the domain line.
    HRESULT _setListeningScreen() override;
    // As the biometric tile's, for the account a finger named: the tile listens again.
    void _offerDroppedFirstFactor() override { BiometricCredential::_offerDroppedFirstFactor(); }
    void _offerDroppedOldPassword() override { BiometricCredential::_offerDroppedOldPassword(); }
    // In any account's change state: that account becomes the tile's user (whoever it showed)
    // and its change screen listens for his old password; outside the state, nothing here (the
    // tile listens for anyone).
    std::optional<HRESULT> _showInChangeState(const ChangeStateLook& look) override;

private:
    // Takes the password from storage off the user, then drops the user.
    void _dropUser();
};

}  // namespace kestrov
