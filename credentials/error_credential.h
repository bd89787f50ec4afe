// kestrov::ErrorCredential: the tile the provider shows when it has nothing else to show, or when
// adding the tiles of its users failed. It shows an error text and a Retry link that makes LogonUI
// enumerate the tiles again; it never hands Windows a credential.
#pragma once

#include <memory>
#include <string>

#include "tiles/credential.h"
#include "tiles/credential_owner.h"

namespace kestrov {

class ErrorCredential : public Credential {
public:
    // `errorText` and `retryText` are UTF-8; an empty `retryText` reads "Try again...". `owner`
    // may be null (Retry then does nothing), `user` may be empty. Made through Credential::create.
    ErrorCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags, CredentialOwner* owner,
                    std::string errorText, std::string retryText, int sidMode,
                    std::shared_ptr<User> user);
    ~ErrorCredential() override;

    // The warning glyph and the error text in field 9, then the Retry link.
    HRESULT SetSelectedInternal(BOOL* pbAutoLogon) override;
    HRESULT SetDeselectedInternal() override;
    HRESULT GetComboBoxValueCountInternal(DWORD dwFieldID, DWORD* pcItems,
                                          DWORD* pdwSelectedItem) override;
    HRESULT GetComboBoxValueAtInternal(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem) override;
    HRESULT SetComboBoxSelectedValueInternal(DWORD dwFieldID, DWORD dwSelectedItem) override;
    // Retry (42) asks the provider to make LogonUI enumerate again; any other id E_INVALIDARG.
    HRESULT CommandLinkClickedInternal(DWORD dwFieldID) override;
    HRESULT GetSerializationInternal(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                     CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                     LPWSTR* ppszOptionalStatusText,
                                     CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT ReportResultInternal(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                                 LPWSTR* ppszOptionalStatusText,
                                 CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    // Nothing: it shows an error and never a change screen.
    void changePasswordStateEnded(const std::shared_ptr<User>&) override {}
    // Nothing: its selection starts nothing that goes on.
    void selectionEnded() override {}
    HRESULT ConnectInternal(IQueryContinueWithStatus* pqcws) override;
    HRESULT initialize() override;
    // 110.
    UINT _getTileImageId() override;
    // The Retry text, without a glyph.
    std::u16string _getRetryButtonTitle() override;
    // 94, "Quorvane authentication".
    int _getTitleMessageId() override;

    const std::string& getErrorText() const noexcept { return errorText; }
    const std::string& getRetryText() const noexcept { return retryText; }

protected:
    CredentialOwner* _selectionOwner() const override { return owner_; }

private:
    std::string errorText;
    std::string retryText;
    CredentialOwner* owner_;
};

}  // namespace kestrov
