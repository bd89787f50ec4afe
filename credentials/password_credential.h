// kestrov::PasswordCredential: the tile of one known Windows user whose first factor is the
// Windows password typed into field 12. Everything of the sign-in after the first factor belongs
// to the multi-factor tile it derives from; this tile adds the password field, its image and title,
// and the reuse of the password stored protected on the machine within the password bypass
// interval on an unlock (the user then completes only the second factor).
#pragma once

#include <memory>

#include "mfa/mfa_credential.h"

namespace kestrov {

class PasswordCredential : public MFACredential {
public:
    // Made through Credential::create; `owner` may be null (a credential dialog without a
    // provider).
    PasswordCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                       CredentialOwner* owner, std::shared_ptr<User> user);
    ~PasswordCredential() override;

    // 108, a bunch of keys.
    UINT _getTileImageId() override;
    // False while the user holds the password taken from storage.
    bool _hasUserPassword() override;
    // Password.
    nc::LastUsedAuthenticationMethod getAuthMethod() override;
    // A logon refused for a wrong password that carried the stored password also ends the
    // user's password-login interval, so the next unlock asks for the typed password.
    void _dropRefusedCredentials(const HandOut& refused, NTSTATUS ntsStatus) override;
    // A layout that took the stored password again lays field 12 out instead, where the
    // interval has ended.
    void _offerDroppedFirstFactor() override;
    // The change screen asks for the old password in field 12: where it was laid out without
    // it, field 12 comes back.
    void _offerDroppedOldPassword() override;
    // The base's, and the stored password while it stands in for field 12.
    std::uint32_t _secretsOfLogon() override;
    // The stored password this screen reuses, where storage no longer keeps it as read (a
    // refusal deleted it, a password stored since replaced it) or its account's change state
    // moved on since: dropped, and the first factor laid out afresh.
    bool _keptReadStillRight() override;
    // The reused stored password goes.
    void _wipeKeptRead() override;
    // The reused stored password goes (the next selection's layout reads storage again), then
    // the base's deselection.
    HRESULT SetDeselectedInternal() override;
    // Hides field 12 and puts the stored password on the user within the bypass interval;
    // otherwise shows field 12 with Submit beside it (and the alert that asks for the password
    // when the interval is configured).
    HRESULT _configureFirstFactor() override;
    // 12.
    DWORD _getFirstFactorFieldId() override;
    // Field 12 holds a character, or the user already holds a password.
    bool _isFirstFactorCompleted() override;
    // Nothing of its own: the selection's layout draws the change screen in the user's state
    // (it reads the state in the hold in which it draws), and another account's state leaves the
    // tile as it is.
    std::optional<HRESULT> _showInChangeState(const ChangeStateLook& look) override;
    // The change-password screen behaves as after a typed password.
    HRESULT _enterChangePasswordState() override;
    void _onUIConfigured() override;
    void _onMFALoadedInBackground() override;

    // Whether the stored password may stand in for the typed one now.
    bool _isWithinPasswordBypassInterval();

    bool isStoredPasswordReused() const noexcept { return storedPasswordReused.load(); }

protected:
    // Clears the stored-password-reused flag; when it was set, the stored password leaves the
    // user too, where it would otherwise win over field 12 the next time the user's password is
    // packed.
    void _forgetStoredPassword();

private:
    // The bypass interval's tests without the unlock test.
    bool _passwordBypassApplies();

    // True only while the user holds the password _configureFirstFactor took from storage. Set on
    // the thread of a layout, read on LogonUI's.
    std::atomic<bool> storedPasswordReused{false};
    // What the reused password was read under.
    KeptStorageRead storedRead;
};

}  // namespace kestrov
