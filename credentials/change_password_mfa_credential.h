// kestrov::ChangePasswordMFACredential: the tile of one user in the change-password scenario when
// the password is changed through Windows. The user first passes the ordinary multi-factor logon
// (old password and second factor), which hands Windows nothing; the same tile then shows the
// change-password screen, with the old password kept on the user, and its next Submit packs the
// Kerberos change-password request. A refused or aborted attempt never reaches Windows: the tile
// shows why and starts over.
#pragma once

#include <cstdint>
#include <memory>

#include "mfa/mfa_credential.h"

namespace kestrov {

class ChangePasswordMFACredential : public MFACredential {
public:
    // Made through Credential::create; `owner` is the provider that makes the tile (it may be
    // null). Without a user it raises nc::CreationException before anything is built.
    ChangePasswordMFACredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                                CredentialOwner* owner, std::shared_ptr<User> user);
    ~ChangePasswordMFACredential() override;

    // The multi-factor serialization; once the second factor succeeded (before the change
    // screen), no credential but the change-password screen with field 12 hidden and the focus
    // on the new password. An aborted or refused attempt shows its text and restarts the tile.
    HRESULT GetSerializationInternal(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                     LPWSTR* ppszOptionalStatusText,
                                     CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    // After Windows refused a change, field 12 comes back, empty and focused, on a change
    // screen that went by the old password the refusal dropped.
    void _offerDroppedOldPassword() override;
    // Nothing of its own: the selection's layout draws the change screen in the user's state
    // (its first step starts the state), and another account's state leaves the tile as it is.
    std::optional<HRESULT> _showInChangeState(const ChangeStateLook&) override
    {
        return std::nullopt;
    }
    // Nothing read from storage: the old password is typed.
    bool _keptReadStillRight() override { return true; }
    void _wipeKeptRead() override {}
    // Nothing: the first step's old password is always typed, never kept.
    void _offerDroppedFirstFactor() override;
    // 122.
    UINT _getTileImageId() override;
    // 92, "Change Password".
    int _getTitleMessageId() override;
    // Password.
    nc::LastUsedAuthenticationMethod getAuthMethod() override;
    // Packs nothing: the second factor only opens the change screen.
    HRESULT _serializeCredentials(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                  bool fail) override;
    // Both drop the user's password and raise (nc::AbortLoginException with `errorCode`,
    // nc::FailLoginException 1438) for GetSerializationInternal to present.
    HRESULT _abortLogin(int errorCode, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                        LPWSTR* ppszOptionalStatusText,
                        CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT _failLogin(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                       CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                       LPWSTR* ppszOptionalStatusText,
                       CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    // The change screen shows field 12 only where its text is used: while the user holds the old
    // password of the first step for this tile (which _getPassword prefers), field 12 stays hidden
    // and the focus goes to the new password; without one, field 12 is shown and focused. Every
    // layout of the change screen (entering the state, a new selection, a load) goes through it.
    HRESULT _applyChangePasswordStateScreen() override;
    // Field 12 with Submit beside it.
    HRESULT _configureFirstFactor() override;
    // 12.
    DWORD _getFirstFactorFieldId() override;
    // Field 12 holds a character.
    bool _isFirstFactorCompleted() override;
    // The user line, and which password the user is about to change (fields 40 and 41).
    void _onUIConfigured() override;
    void _onMFALoadedInBackground() override;

private:
    // Ends an attempt that raised `code`: its text, the tile reset and selected again; answers
    // `baseResult`, what the multi-factor serialization returned before (S_OK when it raised).
    HRESULT _restartAfterError(std::int32_t code, HRESULT baseResult,
                               CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                               LPWSTR* ppszOptionalStatusText,
                               CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon);
    // The second factor passed: keeps the old password on the user and shows the change screen.
    void _askForNewPassword(const std::shared_ptr<User>& tileUser);
    // Whether the user holds a password that serves this tile's change as the old one.
    bool _keepsOldPassword();
};

}  // namespace kestrov
