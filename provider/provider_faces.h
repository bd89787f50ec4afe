// The COM identity of a provider: which of its three interfaces answers which interface id. The
// provider and the crash provider both implement ICredentialProvider (their primary interface),
// ICredentialProviderFilter and ICredentialProviderSetUserArray.
#pragma once

#include "platform/credentialprovider.h"

namespace kestrov {

// A face of a provider with the name the debugger lines give it; a null face for an interface
// the provider does not serve. Each face derives from IUnknown alone, so `face` is also the
// address handed out for it.
struct ProviderFace {
    IUnknown* face = nullptr;
    const char* name = nullptr;
};

// The face of `provider` that `riid` asks for, without adding a reference: IUnknown and
// ICredentialProvider give the primary interface (named "IID_IUnknown" and
// "ICredentialProvider"), ICredentialProviderFilter and ICredentialProviderSetUserArray their own.
template <typename Provider>
ProviderFace providerFace(Provider* provider, REFIID riid)
{
    if (IsEqualIID(riid, IID_IUnknown))
        return {static_cast<ICredentialProvider*>(provider), "IID_IUnknown"};
    if (IsEqualIID(riid, IID_ICredentialProvider))
        return {static_cast<ICredentialProvider*>(provider), "ICredentialProvider"};
    if (IsEqualIID(riid, IID_ICredentialProviderFilter))
        return {static_cast<ICredentialProviderFilter*>(provider), "ICredentialProviderFilter"};
    if (IsEqualIID(riid, IID_ICredentialProviderSetUserArray))
        return {static_cast<ICredentialProviderSetUserArray*>(provider),
                "ICredentialProviderSetUserArray"};
    return {};
}

}  // namespace kestrov
