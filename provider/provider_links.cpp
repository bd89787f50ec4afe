/*
 * Keeps LogonUI's sink, context and user array by swapping shared references under one mutex.
 * Setters take their new reference before locking, and getters return shares, so callers can use
 * the objects with the mutex free.
 */
#include "provider/provider_links.h"

#include <utility>

#include "com/com_share.h"

namespace kestrov {

HRESULT ProviderLinks::advise(ICredentialProvider& provider, ICredentialProviderEvents* sink,
                              UINT_PTR context)
{
    if (sink == nullptr) return E_INVALIDARG;
    // Runs before the lock is taken: the provider's UnAdvise may lead back to unAdvise, which
    // locks the same non-recursive mutex.
    const HRESULT hr = provider.UnAdvise();
    // After the swap this holds the previous sink, if any, and releases it once the inner scope
    // has unlocked.
    std::shared_ptr<ICredentialProviderEvents> kept = shareComReference(sink);
    {
        const std::lock_guard lock(mutex_);
        std::swap(sink_, kept);
        context_ = context;
    }
    return hr;
}

void ProviderLinks::unAdvise()
{
    // Declared before the lock, so the sink is released after it.
    std::shared_ptr<ICredentialProviderEvents> dropped;
    const std::lock_guard lock(mutex_);
    std::swap(sink_, dropped);
    context_ = 0;
}

HRESULT ProviderLinks::setUserArray(ICredentialProviderUserArray* users)
{
    if (users == nullptr) return E_INVALIDARG;
    std::shared_ptr<ICredentialProviderUserArray> kept = shareComReference(users);
    const std::lock_guard lock(mutex_);
    std::swap(users_, kept);
    return S_OK;
}

void ProviderLinks::dropUserArray()
{
    std::shared_ptr<ICredentialProviderUserArray> dropped;
    const std::lock_guard lock(mutex_);
    std::swap(users_, dropped);
}

bool ProviderLinks::hasUserArray()
{
    const std::lock_guard lock(mutex_);
    return users_ != nullptr;
}

std::shared_ptr<ICredentialProviderUserArray> ProviderLinks::userArray()
{
    const std::lock_guard lock(mutex_);
    return users_;
}

std::shared_ptr<ICredentialProviderEvents> ProviderLinks::sink(UINT_PTR& context)
{
    // One lock covers both reads, so the context belongs to the sink returned with it.
    const std::lock_guard lock(mutex_);
    context = context_;
    return sink_;
}

}  // namespace kestrov
