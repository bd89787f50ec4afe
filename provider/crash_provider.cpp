/*
 * Serves LogonUI a provider with at most one tile, rebuilt at each GetCredentialCount and handed
 * out by GetCredentialAt. SetUsageScenario has to come first, since the count makes the tile from
 * the scenario and flags stored there; until then they are CPUS_INVALID and 0. The mutex covers
 * these two values and the tile pointer, and is not held while a tile is being made.
 */
#include "provider/crash_provider.h"

#include <exception>
#include <string>

#include "com/com_guard.h"
#include "com/com_share.h"
#include "com/module_references.h"
#include "credentials/crash_credential.h"
#include "machine/windows/utilities.h"
#include "provider/provider_faces.h"
#include "tiles/credential.h"

namespace kestrov {

namespace {

std::pair<std::shared_ptr<CrashCredential>, HRESULT> makeCrashTile(
    CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD flags)
{
    return Credential::create<CrashCredential>(cpus, flags);
}

// Atomic because setTileMaker may swap the pointer while GetCredentialCount loads it on another
// thread. It is never null, so the loaded pointer is called without a test.
std::atomic<CrashProvider::TileMaker> tileMaker{&makeCrashTile};

}  // namespace

void CrashProvider::setTileMaker(TileMaker maker) noexcept
{
    tileMaker.store(maker != nullptr ? maker : &makeCrashTile);
}

CrashProvider::CrashProvider() { DllAddRef(); }

CrashProvider::~CrashProvider()
{
    tile.reset();
    links.dropUserArray();
    UnAdvise();
    // Last in the body, so that the module still counts this object while the tile and the links
    // are let go; DllCanUnloadNow answers S_OK once that count is 0.
    DllRelease();
}

HRESULT CrashProvider::CreateInstance(REFIID riid, void** ppv)
{
    return guardedCall([&] {
        // The temporary owner gives the construction reference back on every way out.
        const std::shared_ptr<CrashProvider> owner = adoptComReference(new CrashProvider());
        // On success QueryInterface adds a reference before the owner drops its own: the count
        // goes 1, 2, 1 and the caller holds the last one. For an unsupported riid it goes 1, 0 and
        // the object deletes itself.
        return owner->QueryInterface(riid, ppv);
    });
}

std::shared_ptr<CrashCredential> CrashProvider::currentTile()
{
    const std::lock_guard lock(mutex);
    return tile;
}

// ---- IUnknown -------------------------------------------------------------------------------

HRESULT CrashProvider::QueryInterface(REFIID riid, void** ppv)
{
    return guardedCall([&] {
        if (ppv == nullptr) return E_INVALIDARG;
        *ppv = nullptr;
        const ProviderFace found = providerFace(this, riid);
        if (found.face == nullptr) return E_NOINTERFACE;
        *ppv = found.face;
        // AddRef is overridden once for the three interface bases, so whichever face is handed out
        // counts on the same refCount.
        found.face->AddRef();
        return S_OK;
    });
}

ULONG CrashProvider::AddRef() { return static_cast<ULONG>(++refCount); }

ULONG CrashProvider::Release()
{
    // The result is kept in a local because the object may be gone after the decrement, deleted
    // here or by another thread; refCount must not be read again.
    const std::int64_t count = --refCount;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

// ---- ICredentialProvider --------------------------------------------------------------------

HRESULT CrashProvider::SetUsageScenario(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus, DWORD dwFlags)
{
    {
        // The values are stored even for CPUS_CREDUI, which is refused only afterwards.
        const std::lock_guard lock(mutex);
        scenario = cpus;
        usageFlags = dwFlags;
    }
    // Never offered in the credential dialog.
    return cpus == CPUS_CREDUI ? E_NOTIMPL : S_OK;
}

HRESULT CrashProvider::SetSerialization(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*)
{
    return E_NOTIMPL;
}

HRESULT CrashProvider::Advise(ICredentialProviderEvents* pcpe, UINT_PTR upAdviseContext)
{
    return guardedCall([&] { return links.advise(*this, pcpe, upAdviseContext); });
}

HRESULT CrashProvider::UnAdvise()
{
    return guardedCall([&] {
        links.unAdvise();
        return S_OK;
    });
}

HRESULT CrashProvider::GetFieldDescriptorCount(DWORD* pdwCount)
{
    return guardedCall([&] {
        if (pdwCount == nullptr) return E_INVALIDARG;
        *pdwCount = CrashCredential::getFieldDescriptorCount();
        return S_OK;
    });
}

HRESULT CrashProvider::GetFieldDescriptorAt(DWORD dwIndex,
                                            CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** ppcpfd)
{
    return guardedCall([&] { return CrashCredential::getFieldDescriptor(dwIndex, ppcpfd); });
}

HRESULT CrashProvider::GetCredentialCount(DWORD* pdwCount, DWORD* pdwDefault,
                                          BOOL* pbAutoLogonWithDefault)
{
    if (pdwCount == nullptr || pdwDefault == nullptr || pbAutoLogonWithDefault == nullptr)
        return E_INVALIDARG;
    try {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_INVALID;
        DWORD flags = 0;
        {
            // Both values are copied under one lock, so they belong to the same SetUsageScenario
            // call.
            const std::lock_guard lock(mutex);
            cpus = scenario;
            flags = usageFlags;
        }
        // Every enumeration makes a fresh tile; one whose set-up failed is dropped, and then
        // there is no tile to show.
        auto [made, hr] = tileMaker.load()(cpus, flags);
        if (FAILED(hr)) made.reset();
        // Taken before the move below, which leaves `made` null even when there is a tile.
        const bool shown = made != nullptr;
        // Declared outside the locked block so that the replaced tile is released after the mutex
        // is free. A failed creation also replaces the old tile, with null: the count is then 0
        // and GetCredentialAt(0) gives E_INVALIDARG.
        std::shared_ptr<CrashCredential> previous;
        {
            const std::lock_guard lock(mutex);
            previous = std::exchange(tile, std::move(made));
        }
        *pdwCount = shown ? 1 : 0;
        *pdwDefault = shown ? 0 : CREDENTIAL_PROVIDER_NO_DEFAULT;
        *pbAutoLogonWithDefault = FALSE;
        return S_OK;
    } catch (const std::exception& e) {
        util::WriteEventLog(std::string("FATAL: Unable to create credential, ") + e.what());
    } catch (...) {
        util::WriteEventLog("FATAL: Unable to create credential, unspecified exception catched");
    }
    // Reached only from the handlers. The three outputs are written after the last step that can
    // throw, so they are untouched here.
    return E_FAIL;
}

HRESULT CrashProvider::GetCredentialAt(DWORD dwIndex, ICredentialProviderCredential** ppcpc)
{
    return guardedCall([&] {
        if (dwIndex != 0 || ppcpc == nullptr) return E_INVALIDARG;
        // This share keeps the tile alive through QueryInterface even if another thread's
        // GetCredentialCount replaces it meanwhile.
        const std::shared_ptr<CrashCredential> held = currentTile();
        if (!held) return E_INVALIDARG;
        return held->QueryInterface(IID_ICredentialProviderCredential,
                                    reinterpret_cast<void**>(ppcpc));
    });
}

// ---- ICredentialProviderFilter --------------------------------------------------------------

HRESULT CrashProvider::Filter(CREDENTIAL_PROVIDER_USAGE_SCENARIO, DWORD, GUID*, BOOL* rgbAllow,
                              DWORD cProviders)
{
    return guardedCall([&] {
        if (cProviders == 0 || rgbAllow == nullptr) return E_INVALIDARG;
        // Every other provider stays visible.
        for (DWORD i = 0; i < cProviders; ++i) rgbAllow[i] = TRUE;
        return S_OK;
    });
}

HRESULT CrashProvider::UpdateRemoteCredential(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*,
                                              CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION*)
{
    return guardedCall([] { return E_NOTIMPL; });
}

// ---- ICredentialProviderSetUserArray --------------------------------------------------------

HRESULT CrashProvider::SetUserArray(ICredentialProviderUserArray* users)
{
    return guardedCall([&] { return links.setUserArray(users); });
}

}  // namespace kestrov
