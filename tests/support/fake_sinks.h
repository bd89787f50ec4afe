// Stand-ins for the objects LogonUI hands to a provider and its tiles: the provider's event sink,
// the user array and the tile's event sink. They live on the test's stack and count the
// references the code under test holds (references() is 0 when all were given back); the tile's
// sink records every call in order.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/credentialprovider.h"
#include "runtime/text_conversion.h"

namespace qvtest {

// IUnknown for an object the test owns: Release never deletes it.
template <typename Interface>
class FakeComObject : public Interface {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) return E_INVALIDARG;
        *ppv = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, iid())) return E_NOINTERFACE;
        *ppv = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG Release() override { return static_cast<ULONG>(--references_); }

    // References taken by others and not given back.
    long references() const { return references_.load(); }

protected:
    virtual const IID& iid() const = 0;

private:
    std::atomic<long> references_{0};
};

// An outer object asking for aggregation.
class FakeOuter final : public FakeComObject<IUnknown> {
protected:
    const IID& iid() const override { return IID_IUnknown; }
};

class FakeProviderEvents final : public FakeComObject<ICredentialProviderEvents> {
public:
    HRESULT CredentialsChanged(UINT_PTR upAdviseContext) override
    {
        contexts.push_back(upAdviseContext);
        return S_OK;
    }
    std::vector<UINT_PTR> contexts;

protected:
    const IID& iid() const override { return IID_ICredentialProviderEvents; }
};

class FakeUserArray final : public FakeComObject<ICredentialProviderUserArray> {
public:
    HRESULT SetProviderFilter(REFGUID) override { return S_OK; }
    HRESULT GetAccountOptions(CREDENTIAL_PROVIDER_ACCOUNT_OPTIONS* options) override
    {
        if (options == nullptr) return E_INVALIDARG;
        *options = CPAO_NONE;
        return S_OK;
    }
    HRESULT GetCount(DWORD* count) override
    {
        if (count == nullptr) return E_INVALIDARG;
        *count = 0;
        return S_OK;
    }
    HRESULT GetAt(DWORD, ICredentialProviderUser**) override { return E_INVALIDARG; }

protected:
    const IID& iid() const override { return IID_ICredentialProviderUserArray; }
};

// One call a tile made to its sink: the method, the field and the value as text (a state or
// interactive state in decimal, a string as UTF-8).
struct TileEvent {
    std::string method;
    DWORD field = 0;
    std::string value;
    bool operator==(const TileEvent&) const = default;
};

// A tile's event sink that accepts every call and does nothing; tests derive from it and override
// only the calls they watch.
class QuietTileEvents : public FakeComObject<ICredentialProviderCredentialEvents> {
public:
    HRESULT SetFieldState(ICredentialProviderCredential*, DWORD,
                          CREDENTIAL_PROVIDER_FIELD_STATE) override
    {
        return S_OK;
    }
    HRESULT SetFieldInteractiveState(ICredentialProviderCredential*, DWORD,
                                     CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE) override
    {
        return S_OK;
    }
    HRESULT SetFieldString(ICredentialProviderCredential*, DWORD, LPCWSTR) override { return S_OK; }
    HRESULT SetFieldCheckbox(ICredentialProviderCredential*, DWORD, BOOL, LPCWSTR) override
    {
        return S_OK;
    }
    HRESULT SetFieldBitmap(ICredentialProviderCredential*, DWORD, HBITMAP) override { return S_OK; }
    HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential*, DWORD, DWORD) override
    {
        return S_OK;
    }
    HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential*, DWORD, DWORD) override
    {
        return S_OK;
    }
    HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential*, DWORD, LPCWSTR) override
    {
        return S_OK;
    }
    HRESULT SetFieldSubmitButton(ICredentialProviderCredential*, DWORD, DWORD) override
    {
        return S_OK;
    }
    HRESULT OnCreatingWindow(HWND* window) override
    {
        if (window == nullptr) return E_INVALIDARG;
        *window = nullptr;
        return S_OK;
    }

protected:
    const IID& iid() const override { return IID_ICredentialProviderCredentialEvents; }
};

class RecordingTileEvents final : public FakeComObject<ICredentialProviderCredentialEvents> {
public:
    HRESULT SetFieldState(ICredentialProviderCredential*, DWORD field,
                          CREDENTIAL_PROVIDER_FIELD_STATE state) override
    {
        return record("SetFieldState", field, std::to_string(state));
    }
    HRESULT SetFieldInteractiveState(ICredentialProviderCredential*, DWORD field,
                                     CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE state) override
    {
        return record("SetFieldInteractiveState", field, std::to_string(state));
    }
    HRESULT SetFieldString(ICredentialProviderCredential*, DWORD field, LPCWSTR text) override
    {
        return record("SetFieldString", field,
                      text == nullptr ? "(null)" : nc::wideToUtf8(std::u16string(text)));
    }
    HRESULT SetFieldCheckbox(ICredentialProviderCredential*, DWORD field, BOOL, LPCWSTR) override
    {
        return record("SetFieldCheckbox", field, "");
    }
    HRESULT SetFieldBitmap(ICredentialProviderCredential*, DWORD field, HBITMAP) override
    {
        return record("SetFieldBitmap", field, "");
    }
    HRESULT SetFieldComboBoxSelectedItem(ICredentialProviderCredential*, DWORD field,
                                         DWORD item) override
    {
        return record("SetFieldComboBoxSelectedItem", field, std::to_string(item));
    }
    HRESULT DeleteFieldComboBoxItem(ICredentialProviderCredential*, DWORD field,
                                    DWORD item) override
    {
        return record("DeleteFieldComboBoxItem", field, std::to_string(item));
    }
    HRESULT AppendFieldComboBoxItem(ICredentialProviderCredential*, DWORD field,
                                    LPCWSTR) override
    {
        return record("AppendFieldComboBoxItem", field, "");
    }
    HRESULT SetFieldSubmitButton(ICredentialProviderCredential*, DWORD field,
                                 DWORD adjacent) override
    {
        return record("SetFieldSubmitButton", field, std::to_string(adjacent));
    }
    HRESULT OnCreatingWindow(HWND* window) override
    {
        if (window == nullptr) return E_INVALIDARG;
        *window = nullptr;
        return S_OK;
    }

    std::vector<TileEvent> calls;
    // The method whose calls fail with E_FAIL (they are recorded all the same); empty: none.
    std::string failing;

protected:
    const IID& iid() const override { return IID_ICredentialProviderCredentialEvents; }

private:
    HRESULT record(const char* method, DWORD field, std::string value)
    {
        calls.push_back({method, field, std::move(value)});
        return failing == method ? E_FAIL : S_OK;
    }
};

}  // namespace qvtest
