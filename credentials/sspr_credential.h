// kestrov::SSPRCredential: the only tile when the configured access level allows nothing but the
// password reset. Its command link opens the identity server's self-service password-reset page in
// the browser host without waiting for it; it never hands Windows a credential.
#pragma once

#include "tiles/credential.h"

namespace kestrov {

class SSPRCredential : public Credential {
public:
    // No provider, no user, no usage scenario. Made through Credential::create.
    SSPRCredential();
    ~SSPRCredential() override;

    // The beta warning, then the reset link in field 40 when a reset address is configured.
    HRESULT SetSelectedInternal(BOOL* pbAutoLogon) override;
    HRESULT SetDeselectedInternal() override;
    HRESULT GetComboBoxValueCountInternal(DWORD dwFieldID, DWORD* pcItems,
                                          DWORD* pdwSelectedItem) override;
    HRESULT GetComboBoxValueAtInternal(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem) override;
    HRESULT SetComboBoxSelectedValueInternal(DWORD dwFieldID, DWORD dwSelectedItem) override;
    // The Command field (40) starts the browser host on the reset page and returns at once; any
    // other id E_INVALIDARG.
    HRESULT CommandLinkClickedInternal(DWORD dwFieldID) override;
    HRESULT GetSerializationInternal(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                     LPWSTR* ppszOptionalStatusText,
                                     CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT ReportResultInternal(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                 LPWSTR* ppszOptionalStatusText,
                                 CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    // Nothing: it opens the reset page and never shows a change screen.
    void changePasswordStateEnded(const std::shared_ptr<User>&) override {}
    // Nothing: its selection starts nothing that goes on.
    void selectionEnded() override {}
    HRESULT ConnectInternal(IQueryContinueWithStatus* pqcws) override;
    HRESULT initialize() override;
    // 122.
    UINT _getTileImageId() override;
    // 149, "Password Reset".
    int _getTitleMessageId() override;

protected:
    // The tile of a provider that offers nothing else: its selection keeps a record of its own.
    CredentialOwner* _selectionOwner() const override { return nullptr; }
};

}  // namespace kestrov
