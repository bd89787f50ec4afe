// The COM identity of a tile: which of its three interfaces answers which interface id. The tile
// base and the crash tile both implement ICredentialProviderCredential2 (their primary interface),
// IConnectableCredentialProviderCredential and ICredentialProviderCredentialWithFieldOptions.
#pragma once

#include "platform/credentialprovider.h"

namespace kestrov {

// Sets *ppv to the interface of `tile` that `riid` asks for and adds one reference through it:
// IUnknown, ICredentialProviderCredential and ICredentialProviderCredential2 give the primary
// interface; IConnectableCredentialProviderCredential the connectable one, except in
// CPUS_CREDUI, where LogonUI must not connect; ICredentialProviderCredentialWithFieldOptions the
// field-options one. A null ppv gives E_INVALIDARG; any other id E_NOINTERFACE with *ppv null.
template <typename Tile>
HRESULT queryTileInterface(Tile* tile, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, REFIID riid,
                           void** ppv)
{
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    IUnknown* face = nullptr;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ICredentialProviderCredential) ||
        IsEqualIID(riid, IID_ICredentialProviderCredential2)) {
        auto* primary = static_cast<ICredentialProviderCredential2*>(tile);
        face = primary;
        *ppv = primary;
    } else if (IsEqualIID(riid, IID_IConnectableCredentialProviderCredential) &&
               cpus != CPUS_CREDUI) {
        auto* connectable = static_cast<IConnectableCredentialProviderCredential*>(tile);
        face = connectable;
        *ppv = connectable;
    } else if (IsEqualIID(riid, IID_ICredentialProviderCredentialWithFieldOptions)) {
        auto* options = static_cast<ICredentialProviderCredentialWithFieldOptions*>(tile);
        face = options;
        *ppv = options;
    } else {
        return E_NOINTERFACE;
    }
    face->AddRef();
    return S_OK;
}

}  // namespace kestrov
