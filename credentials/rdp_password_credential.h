// kestrov::RDPPasswordCredential: the tile of a Remote Desktop session whose client sent the
// user's name and password. The multi-factor road with two differences: the password field is
// asked for only when no password came with the connection, and a password-only status submits
// the tile without the user. GetUserSid gives no SID although the tile has a user.
#pragma once

#include <memory>

#include "mfa/mfa_credential.h"

namespace kestrov {

class RDPPasswordCredential : public MFACredential {
public:
    // `user` holds the password the connection brought (or none).
    RDPPasswordCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                          CredentialOwner* owner, std::shared_ptr<User> user);
    ~RDPPasswordCredential() override;

    // Password.
    nc::LastUsedAuthenticationMethod getAuthMethod() override;
    // Both drop the connection's password from the user first, so the next layout asks for it.
    HRESULT _abortLogin(int errorCode, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                        LPWSTR* ppszOptionalStatusText,
                        CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT _failLogin(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                       CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                       LPWSTR* ppszOptionalStatusText,
                       CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    // Field 12 only when the user holds no password.
    HRESULT _configureFirstFactor() override;
    // Nothing read from storage: the password is the Remote Desktop client's.
    bool _keptReadStillRight() override { return true; }
    void _wipeKeptRead() override {}
    // A screen laid out for the connection's password that Windows has refused since offers
    // field 12.
    void _offerDroppedFirstFactor() override;
    // The change screen asks for the old password in field 12: where it was laid out without
    // it (the connection's password stood for it), field 12 comes back.
    void _offerDroppedOldPassword() override;
    // Nothing of its own: the selection's layout draws the change screen in the user's state,
    // and another account's state leaves the tile as it is.
    std::optional<HRESULT> _showInChangeState(const ChangeStateLook&) override
    {
        return std::nullopt;
    }
    // Submit (27) when the user holds a password, else 12.
    DWORD _getFirstFactorFieldId() override;
    bool _isFirstFactorCompleted() override;
    void _onUIConfigured() override;
    // The auto-submit of a password-only status with the connection's password.
    void _onMFALoadedInBackground() override;
    HRESULT _showSuggestFirstLoginMessage() override;

private:
    // Whether the user holds a password (the connection's, until an attempt with it failed).
    bool _holdsPassword();
    void _dropConnectionPassword();
};

}  // namespace kestrov
