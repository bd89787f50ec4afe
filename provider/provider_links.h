// kestrov::ProviderLinks: what LogonUI hands a provider to keep, LogonUI's event sink with its
// advise context and the user array. Each provider holds one; its COM methods forward here.
#pragma once

#include <memory>
#include <mutex>

#include "platform/credentialprovider.h"

namespace kestrov {

class ProviderLinks {
public:
    // A null sink gives E_INVALIDARG and leaves the current one. Otherwise `provider` is
    // unadvised first through its own UnAdvise, so its lines and result come with the call, and
    // then `sink` is kept, with one reference of its own, together with `context`. Returns
    // UnAdvise's result.
    HRESULT advise(ICredentialProvider& provider, ICredentialProviderEvents* sink,
                   UINT_PTR context);

    // Drops the sink and resets the context.
    void unAdvise();

    // A null array gives E_INVALIDARG and leaves the current one; otherwise `users` replaces it,
    // with one reference of its own.
    HRESULT setUserArray(ICredentialProviderUserArray* users);

    // Drops the user array.
    void dropUserArray();

    // Whether a user array is held.
    bool hasUserArray();
    // A share of the user array (empty when none), for calls made after the lock.
    std::shared_ptr<ICredentialProviderUserArray> userArray();
    // A share of the sink (empty when none) with its context, for a call made after the lock.
    std::shared_ptr<ICredentialProviderEvents> sink(UINT_PTR& context);

private:
    // LogonUI's threads meet here: everything is read and replaced under the mutex, and whatever
    // is dropped is released after it, so a Release that calls back cannot deadlock.
    std::mutex mutex_;
    std::shared_ptr<ICredentialProviderEvents> sink_;
    UINT_PTR context_ = 0;
    std::shared_ptr<ICredentialProviderUserArray> users_;
};

}  // namespace kestrov
