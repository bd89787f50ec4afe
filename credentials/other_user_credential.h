// kestrov::OtherUserCredential: the "Other user" tile, a password tile that starts without a user.
// The user types a name and presses Submit; the first serialization resolves the name through the
// process's user cache, loads that user's login-flow status on LogonUI's thread and lays the tile
// out as that user's password tile. The second Submit is the multi-factor logon. The Retry link
// reads "Cancel" and takes the tile back to the user-name view, as a new selection does.
//
// The user objects are shared by every tile of an account for the life of the process, so a
// password this tile puts on its user serves this tile's attempt only: the tile remembers that the
// password is its own and takes it off the user when the attempt ends (abort, time-out, refused
// factor, after the result's bookkeeping), when the user is dropped, on deselection and when the
// tile goes. A password another tile left on the user is never cleared by this one; while field 12
// shows, what is typed there wins over it.
#pragma once

#include <atomic>
#include <memory>

#include "credentials/password_credential.h"

namespace kestrov {

class OtherUserCredential : public PasswordCredential {
public:
    // Made through Credential::create without a user; `owner` may be null.
    OtherUserCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                        CredentialOwner* owner);
    ~OtherUserCredential() override;

    // ---- Overrides, in slot order ---------------------------------------------------------------
    // The user-name view (or, in the change-password state, that state's screen); no load
    // starts, the auto-logon answer is never written.
    HRESULT SetSelectedInternal(BOOL* pbAutoLogon) override;
    // Resets the fields, whether or not a load runs; a resolved user stays until the next
    // selection.
    HRESULT SetDeselectedInternal() override;
    // "Connecting..."; once a user is resolved, the multi-factor Connect. Either way the attempt
    // is marked as connected (_markConnected).
    HRESULT ConnectInternal(IQueryContinueWithStatus* pqcws) override;
    // In the credential dialog the attempt ends inside GetSerialization.
    HRESULT GetSerializationInternal(
        CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,
        CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT ReportResultInternal(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                 LPWSTR* ppszOptionalStatusText,
                                 CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    // Empties the second-factor selection, then the multi-factor tile's initialize.
    HRESULT initialize() override;
    // 100, the multi-factor tile image.
    UINT _getTileImageId() override;
    // While field 12 shows, what is typed there (put on the user as this tile's own); otherwise
    // the password the user holds, else field 12.
    HRESULT _getPassword(nc::SecureWString& password) override;
    // The retry arrow and "Cancel".
    std::u16string _getRetryButtonTitle() override;
    // The change-password screen names the account in the user line.
    HRESULT _applyChangePasswordStateScreen() override;
    // As the password tile's, on the resolved user's screen: the stored password reused within
    // the interval, and field 12 on a change screen that went without it.
    void _offerDroppedFirstFactor() override { PasswordCredential::_offerDroppedFirstFactor(); }
    void _offerDroppedOldPassword() override { PasswordCredential::_offerDroppedOldPassword(); }
    // Where the tile's user (a typed name) is the one whose password must change: its change
    // screen. A tile without a user, or with another one, starts from the user-name view.
    std::optional<HRESULT> _showInChangeState(const ChangeStateLook& look) override;
    // 93, "Other user".
    int _getTitleMessageId() override;
    // Without a user, the first Submit: the typed name is resolved and the tile laid out for it.
    // An attempt that never had a Connect (LogonUI's ran on an attempt replaced since) answers
    // CPGSR_NO_CREDENTIAL_NOT_FINISHED with no text and no reset, as on every multi-factor tile.
    HRESULT _mfaSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                              CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                              LPWSTR* ppszOptionalStatusText,
                              CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT _abortLogin(int errorCode, CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                        LPWSTR* ppszOptionalStatusText,
                        CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT _timeoutLoginAttempt(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                 CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                 LPWSTR* ppszOptionalStatusText,
                                 CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT _failLogin(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                       CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                       LPWSTR* ppszOptionalStatusText,
                       CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    // A user the login flow refuses: raises the abort of "Access is denied." (1437).
    HRESULT _configureRejectLogin() override;
    // While field 12 shows, only what is typed there completes the first factor.
    bool _isFirstFactorCompleted() override;
    // "Cancel": the user dropped, the fields reset, the user-name view.
    void _handleRetryBtnAction() override;

    // ---- Added ----------------------------------------------------------------------------------
    // A fresh suggest-first-login state when the feature applies to the resolved user; false.
    virtual bool _resetSuggestFirstLoginState();

    // The user of the name typed in field 8 (the same cached object for the same account);
    // raises the abort of 1427 for an empty name and the user cache's exception for a name it
    // cannot resolve.
    std::shared_ptr<User> _retrieveUser();
    // The user-name view: field 8 focused with Submit beside it, the domain line, and in the
    // credential dialog its status text. The last UI operation's result.
    HRESULT _updateDefaultView();
    // Empties both selection lists and the second-factor table, and forgets a password taken
    // from storage.
    void _clearState();

    // Whether the user holds a password this tile put there (for tests).
    bool holdsOwnPassword() const noexcept { return typedPasswordOnUser.load(); }

private:
    // The first Submit: resolve, load on this thread, lay out for the user.
    HRESULT _resolveTypedUser(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr);
    // Takes the passwords this tile put on its user off it again (typed or from storage); a
    // password another tile put there stays.
    void _dropOwnPasswords();
    // Drops this tile's passwords, then the user.
    void _dropUser();
    bool _passwordFieldShown();

    // True while the user holds the password _getPassword put there from field 12.
    std::atomic<bool> typedPasswordOnUser{false};
};

}  // namespace kestrov
