// kestrov::CrashProvider: the fallback that LogonUI receives when the real provider cannot be
// created. It shows one crash tile telling the user to use another sign-in option, lets every
// other credential provider through its filter, and reads no configuration, database or network.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/credentialprovider.h"
#include "provider/provider_links.h"

namespace kestrov {

class CrashCredential;

class CrashProvider : public ICredentialProvider,
                      public ICredentialProviderFilter,
                      public ICredentialProviderSetUserArray {
public:
    // A new fallback provider handed out as `riid` in *ppv; the caller holds its only reference.
    // An interface it does not serve gives E_NOINTERFACE and leaves no object behind.
    static HRESULT CreateInstance(REFIID riid, void** ppv);

    // How GetCredentialCount makes its tile (Credential::create of a CrashCredential by default);
    // tests put in one whose tile fails. Null restores the default.
    using TileMaker = std::pair<std::shared_ptr<CrashCredential>, HRESULT> (*)(
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags);
    static void setTileMaker(TileMaker maker) noexcept;

    // IUnknown (every face)
    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // ICredentialProvider
    HRESULT SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags) override;
    HRESULT SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs) override;
    HRESULT Advise(ICredentialProviderEvents* pcpe, UINT_PTR upAdviseContext) override;
    HRESULT UnAdvise() override;
    HRESULT GetFieldDescriptorCount(DWORD* pdwCount) override;
    HRESULT GetFieldDescriptorAt(DWORD dwIndex,
                                 CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** ppcpfd) override;
    HRESULT GetCredentialCount(DWORD* pdwCount, DWORD* pdwDefault,
                               BOOL* pbAutoLogonWithDefault) override;
    HRESULT GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential** ppcpc) override;
    virtual ~CrashProvider();

    // ICredentialProviderFilter
    HRESULT Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags, GUID* rgclsidProviders,
                   BOOL* rgbAllow, DWORD cProviders) override;
    HRESULT UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsIn,
                                   CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcsOut) override;

    // ICredentialProviderSetUserArray
    HRESULT SetUserArray(ICredentialProviderUserArray* users) override;

private:
    CrashProvider();

    std::shared_ptr<CrashCredential> currentTile();

    // LogonUI's sink with its context and its user list; they keep a lock of their own.
    ProviderLinks links;
    // The scenario and flags and the tile: LogonUI may call from more than one thread, so they
    // are read and replaced under the mutex.
    std::mutex mutex;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_INVALID;
    DWORD usageFlags = 0;
    std::shared_ptr<CrashCredential> tile;
    std::atomic<std::int64_t> refCount{1};
};

}  // namespace kestrov
