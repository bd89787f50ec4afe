// kestrov::ChangePasswordSSPRCredential: the tile of a domain user in the change-password scenario
// when passwords are changed on the identity server's self-service reset page. It hands Windows
// no credential: selecting it makes LogonUI connect at once, Connect opens the reset page in the
// browser host and waits until the user closes it, and GetSerialization reports how that went as
// a status text.
//
// Threads: LogonUI's. Connect blocks its thread for as long as the browser runs (no time limit).
#pragma once

#include <exception>
#include <memory>
#include <mutex>

#include "tiles/credential.h"

namespace kestrov {

class CredentialOwner;

class ChangePasswordSSPRCredential : public Credential {
public:
    // Made through Credential::create; `owner` is the provider that makes the tile (it may be
    // null), `user` the domain user whose password is to change (GetUserSid gives its SID; none
    // without a user).
    ChangePasswordSSPRCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags,
                                 CredentialOwner* owner, std::shared_ptr<User> user);
    ~ChangePasswordSSPRCredential() override;

    // Asks LogonUI to connect at once.
    HRESULT SetSelectedInternal(BOOL* pbAutoLogon) override;
    HRESULT SetDeselectedInternal() override;
    HRESULT GetComboBoxValueCountInternal(DWORD dwFieldID, DWORD* pcItems,
                                          DWORD* pdwSelectedItem) override;
    HRESULT GetComboBoxValueAtInternal(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem) override;
    HRESULT SetComboBoxSelectedValueInternal(DWORD dwFieldID, DWORD dwSelectedItem) override;
    HRESULT CommandLinkClickedInternal(DWORD dwFieldID) override;
    // No credential, the attempt finished: "Operation Completed", or the text of the error Connect
    // kept (taken out, so it is reported once).
    HRESULT GetSerializationInternal(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                     LPWSTR* ppszOptionalStatusText,
                                     CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT ReportResultInternal(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                 LPWSTR* ppszOptionalStatusText,
                                 CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    // Nothing: the password changes in the browser, never on a change screen of the tile.
    void changePasswordStateEnded(const std::shared_ptr<User>&) override {}
    // Nothing: its selection starts nothing that goes on.
    void selectionEnded() override {}
    // Checks that the domain's directory answers, starts the browser host on the reset page and
    // waits until it ends. Every error is kept for GetSerialization; only a null sink fails.
    HRESULT ConnectInternal(IQueryContinueWithStatus* pqcws) override;
    HRESULT initialize() override;
    // 122.
    UINT _getTileImageId() override;
    // 92, "Change Password".
    int _getTitleMessageId() override;

protected:
    CredentialOwner* _selectionOwner() const override { return owner_; }

private:
    // Connect's steps between its status texts; raises what goes wrong.
    void _openResetPage(IQueryContinueWithStatus* pqcws);
    // Takes the kept error out, empty when there is none.
    std::exception_ptr _takeStoredError();

    // What Connect raised, until GetSerialization reports it; guarded by storedErrorMutex.
    std::exception_ptr storedError;
    std::mutex storedErrorMutex;
    // The provider that made the tile; may be null.
    CredentialOwner* owner_;
};

}  // namespace kestrov
