// kestrov::CrashCredential: the only tile of the fallback provider, shown when the real provider
// could not be created. It tells the user that the product failed and that another sign-in option
// is needed, and never produces a credential. It depends on nothing that may have failed at
// start-up: no environment, configuration or log file; its texts come from the en_US message
// table directly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/credentialprovider.h"
#include "tiles/credential_field.h"

namespace kestrov {

class CrashCredential : public ICredentialProviderCredential2,
                        public IConnectableCredentialProviderCredential,
                        public ICredentialProviderCredentialWithFieldOptions {
public:
    // Takes a module reference until its destruction; the reference count starts at 1. Made
    // through Credential::create.
    CrashCredential(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags);

    static DWORD getFieldDescriptorCount() noexcept;
    // A copy of CRASH_FIELD_DESCRIPTORS[index] for LogonUI: an index above 3 or a null `out` gives
    // E_INVALIDARG; a failed allocation or label copy its failure, with `*out` null.
    static HRESULT getFieldDescriptor(DWORD index, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** out);

    // IUnknown
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ICredentialProviderCredential
    HRESULT Advise(ICredentialProviderCredentialEvents* pcpce) override;
    HRESULT UnAdvise() override;
    HRESULT SetSelected(BOOL* pbAutoLogon) override;
    HRESULT SetDeselected() override;
    HRESULT GetFieldState(DWORD dwFieldID, CREDENTIAL_PROVIDER_FIELD_STATE* pcpfs,
                          CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE* pcpfis) override;
    HRESULT GetStringValue(DWORD dwFieldID, LPWSTR* ppsz) override;
    HRESULT GetBitmapValue(DWORD dwFieldID, HBITMAP* phbmp) override;
    HRESULT GetCheckboxValue(DWORD dwFieldID, BOOL* pbChecked, LPWSTR* ppszLabel) override;
    HRESULT GetSubmitButtonValue(DWORD dwFieldID, DWORD* pdwAdjacentTo) override;
    HRESULT GetComboBoxValueCount(DWORD dwFieldID, DWORD* pcItems,
                                  DWORD* pdwSelectedItem) override;
    HRESULT GetComboBoxValueAt(DWORD dwFieldID, DWORD dwItem, LPWSTR* ppszItem) override;
    HRESULT SetStringValue(DWORD dwFieldID, LPCWSTR psz) override;
    HRESULT SetCheckboxValue(DWORD dwFieldID, BOOL bChecked) override;
    HRESULT SetComboBoxSelectedValue(DWORD dwFieldID, DWORD dwSelectedItem) override;
    HRESULT CommandLinkClicked(DWORD dwFieldID) override;
    HRESULT GetSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                             CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                             LPWSTR* ppszOptionalStatusText,
                             CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;
    HRESULT ReportResult(NTSTATUS ntsStatus, NTSTATUS ntsSubstatus,
                         LPWSTR* ppszOptionalStatusText,
                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon) override;

    // ICredentialProviderCredential2
    HRESULT GetUserSid(LPWSTR* sid) override;

    // IConnectableCredentialProviderCredential
    HRESULT Connect(IQueryContinueWithStatus* pqcws) override;
    HRESULT Disconnect() override;

    // ICredentialProviderCredentialWithFieldOptions
    HRESULT GetFieldOptions(DWORD fieldID,
                            CREDENTIAL_PROVIDER_CREDENTIAL_FIELD_OPTIONS* options) override;

    // Lays the fields out again and sends every field's state, and an empty text for the text
    // fields other than the Title, to LogonUI (when advised).
    virtual HRESULT _resetUI();
    virtual ~CrashCredential();
    // Builds the four fields: the image in both tiles (all hidden in CredUI), the Title (message
    // 94) in the deselected tile, the Status in the selected tile with the focus, Submit hidden.
    virtual HRESULT initialize();
    // Nothing more to set up: S_OK.
    virtual HRESULT initializeUI(bool reinitialize);

private:
    ICredentialProviderCredential* primary() noexcept;

    CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
    std::vector<std::shared_ptr<CredentialField>> fields;
    std::shared_ptr<ICredentialProviderCredentialEvents> events;
    std::atomic<std::int64_t> refCount{1};
};

}  // namespace kestrov
