#include "provider/provider.h"

#include <new>
#include <string>
#include <utility>

#include "com/com_guard.h"
#include "com/com_share.h"
#include "com/debug_output.h"
#include "com/module_references.h"
#include "devices/smartcard/reader_removal_watch.h"
#include "devices/smartcard/smart_card_manager.h"
#include "environment/environment.h"
#include "machine/windows/utilities.h"
#include "platform/ole32.h"
#include "provider/crash_provider.h"
#include "provider/provider_faces.h"
#include "runtime/caught_exception.h"
#include "runtime/scope_trace.h"
#include "runtime/secure_buffer.h"
#include "tiles/credential.h"

namespace kestrov {

namespace {

// The second event-log entry when the provider cannot start. "C:\ProgramData\Quorvane." is part
// of the message, not a path of this system.
constexpr const char* kFatalErrorText =
    "Velkora for Windows encountered a fatal error. Typical reasons include the qvconfig database "
    "is inaccessible or was deleted.\n"
    "Check the qvconfig database location : C:\\ProgramData\\Quorvane.\n"
    "If missing, run the installer again to regenerate the database. If there, contact Quorvane "
    "Support to troubleshoot.";

const void* address(const void* object) { return object; }

}  // namespace

// ---- Creation -------------------------------------------------------------------------------

Provider::Provider()
{
    debugOutput("Provider::Provider() and DllAddRef()");
    QV_TRACE(nc::logging::DEBUG, "instance=", address(this));
    DllAddRef();
    try {
        // The first provider of the process reads the configuration here.
        nc::getEnvironment();
    } catch (...) {
        // No destructor runs for a constructor that throws: give the module reference back.
        DllRelease();
        throw;
    }
}

Provider::~Provider()
{
    // Tiles can outlive the provider: from here on their calls reach nothing, and a call in
    // progress has ended.
    _tileLink->detach();
    // Then the reading of the cards: it calls the provider directly and holds a share of the
    // manager while it runs. It is taken out under its lock and joined outside it.
    nc::AsyncTask reading;
    {
        const std::lock_guard lock(_smartCardsTaskMutex);
        reading = std::move(_smartCardsTask);
    }
    reading.join();
    // The watch of the reader the client's PIN is tied to: its callback reaches the tiles and
    // the kept logon.
    _clientPinReaderWatch.reset();
    // The manager goes next, outside the lock: its threads call into the provider until they
    // are joined.
    std::shared_ptr<nc::smartcard::SmartCardManager> manager;
    {
        const std::lock_guard lock(_mutex);
        manager = std::move(_smartCardManager);
    }
    manager.reset();
    // Only then the refresh thread, before the queue it waits on goes.
    _joinRefreshThread();
    QV_TRACE(nc::logging::DEBUG, "instance=", address(this));
    UnAdvise();
    debugOutput("Provider::~Provider(" + interfaceName() + ") and DllRelease()");
    if (_serialization.rgbSerialization != nullptr) {
        nc::secureZero(_serialization.rgbSerialization, _serialization.cbSerialization);
        CoTaskMemFree(_serialization.rgbSerialization);
    }
    _serialization = {};
    DllRelease();
}

HRESULT Provider::CreateInstance(REFIID riid, void** ppv)
{
    debugOutput("Provider::CreateInstance");
    HRESULT hr = E_FAIL;
    try {
        QV_TRACE(nc::logging::DEBUG);
        std::unique_ptr<Provider, ComReleaser> provider(new (std::nothrow) Provider());
        if (!provider) {
            hr = E_OUTOFMEMORY;
        } else {
            hr = provider->MapSupportedInterfaces(riid, ppv);
            if (SUCCEEDED(hr)) {
                nc::logging::debug("Provider instance ", address(provider.get()), " created for ",
                                   provider->interfaceName());
                // The construction reference is the caller's.
                provider.release();
            }
        }
    } catch (...) {
        util::WriteEventLog(nc::caughtExceptionText("Unknown exception occurred"));
        util::WriteEventLog(kFatalErrorText);
        return CrashProvider::CreateInstance(riid, ppv);
    }
    debugOutput(std::string("Provider::CreateInstance ") + (SUCCEEDED(hr) ? "SUCCEDED" : "FAILED"));
    return hr;
}

// ---- IUnknown -------------------------------------------------------------------------------

std::string Provider::interfaceName()
{
    const std::lock_guard lock(_mutex);
    return _interfaceName;
}

void Provider::methodLine(const char* method)
{
    debugOutput("  Provider::" + std::string(method) + "(" + interfaceName() + ")");
}

HRESULT Provider::MapSupportedInterfaces(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    debugOutput("Provider::MapSupportedInterfaces(iid=" + util::GetInterfaceName(riid) + " [" +
                util::GuidToString(riid) + "])");
    const ProviderFace found = providerFace(this, riid);
    if (found.face == nullptr) {
        debugOutput("Provider::MapSupportedInterfaces NOT SUPPORTED => E_NOINTERFACE");
        return E_NOINTERFACE;
    }
    {
        const std::lock_guard lock(_mutex);
        _interfaceName = found.name;
    }
    *ppv = found.face;
    return S_OK;
}

HRESULT Provider::QueryInterface(REFIID riid, void** ppv)
{
    debugOutput("Provider::QueryInterface");
    return guardedCall([&] {
        // A null ppv is refused by MapSupportedInterfaces before it writes anything.
        const HRESULT hr = MapSupportedInterfaces(riid, ppv);
        if (SUCCEEDED(hr)) {
            debugOutput("Provider::QueryInterface SUCCEEDED");
            AddRef();
        }
        return hr;
    });
}

ULONG Provider::AddRef()
{
    const std::int64_t count = ++_refCount;
    debugOutput("Provider::AddRef(" + interfaceName() + ") -> " + std::to_string(count));
    return static_cast<ULONG>(count);
}

ULONG Provider::Release()
{
    // Once the count is down, another thread may drop the last reference and delete the object:
    // only the thread that reaches 0 touches it again.
    const std::string line = "Provider::Release(" + interfaceName() + ") -> ";
    const std::int64_t count = --_refCount;
    debugOutput(line + std::to_string(count));
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

// ---- LogonUI's sink -------------------------------------------------------------------------

HRESULT Provider::Advise(ICredentialProviderEvents* pcpe, UINT_PTR upAdviseContext)
{
    methodLine("Advise");
    return guardedCall([&] {
        QV_TRACE(nc::logging::DEBUG, "instance=", address(this));
        return _links.advise(*this, pcpe, upAdviseContext);
    });
}

HRESULT Provider::UnAdvise()
{
    methodLine("UnAdvise");
    return guardedCall([&] {
        QV_TRACE(nc::logging::DEBUG, "instance=", address(this));
        _links.unAdvise();
        return S_OK;
    });
}

// ---- Field descriptors ----------------------------------------------------------------------

HRESULT Provider::GetFieldDescriptorCount(DWORD* pdwCount)
{
    methodLine("GetFieldDescriptorCount");
    return guardedCall([&] {
        QV_TRACE(nc::logging::XTRCE, "instance=", address(this));
        if (pdwCount == nullptr) return E_INVALIDARG;
        *pdwCount = Credential::getFieldDescriptorCount();
        return S_OK;
    });
}

HRESULT Provider::GetFieldDescriptorAt(DWORD dwIndex, CREDENTIAL_PROVIDER_FIELD_DESCRIPTOR** ppcpfd)
{
    methodLine("GetFieldDescriptorAt");
    return guardedCall([&] {
        QV_TRACE(nc::logging::XTRCE, "dwIndex=", dwIndex);
        return Credential::getFieldDescriptor(dwIndex, ppcpfd);
    });
}

// ---- User array -----------------------------------------------------------------------------

HRESULT Provider::SetUserArray(ICredentialProviderUserArray* users)
{
    methodLine("SetUserArray");
    return guardedCall([&] {
        QV_TRACE(nc::logging::DEBUG, "instance=", address(this));
        return _links.setUserArray(users);
    });
}

}  // namespace kestrov
