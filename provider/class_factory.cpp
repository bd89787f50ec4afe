#include "provider/class_factory.h"

#include <exception>
#include <memory>
#include <string>

#include "com/com_share.h"
#include "com/debug_output.h"
#include "com/module_references.h"
#include "machine/windows/utilities.h"
#include "provider/initialize_logging.h"
#include "provider/provider.h"
#include "runtime/startup_banner.h"

namespace kestrov {

namespace {

// Call only inside a catch handler: the debugger line of the exception being handled, and the
// result the entry points give for it.
HRESULT reportException() noexcept
{
    try {
        throw;
    } catch (const std::exception& e) {
        debugOutput(std::string("std::exception caught: ") + e.what());
    } catch (...) {
        debugOutput("Unknown exception caught");
    }
    return HRESULT_FROM_WIN32(ERROR_UNHANDLED_EXCEPTION);
}

// The log file, its level and the banner, once per process. A step that throws is not marked
// done and runs again on the next call; concurrent first calls wait for one of them.
void setUpLoggingOnce()
{
    static const bool done = [] {
        InitializeLogging();
        nc::logging::writeStartupBanner();
        return true;
    }();
    static_cast<void>(done);
}

}  // namespace

ClassFactory::ClassFactory()
{
    debugOutput("+ ClassFactory::ClassFactory() DllAddRef()");
    DllAddRef();
}

ClassFactory::~ClassFactory()
{
    debugOutput("+ ClassFactory::~ClassFactory() DllRelease()");
    DllRelease();
}

HRESULT ClassFactory::MapSupportedInterfaces(REFIID riid, void** ppv)
{
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    debugOutput("ClassFactory::MapSupportedInterfaces(iid=" + util::GuidToString(riid) + " [" +
                util::GetInterfaceName(riid) + "])");
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    debugOutput("ClassFactory::MapSupportedInterfaces NOT SUPPORTED => E_NOINTERFACE");
    return E_NOINTERFACE;
}

HRESULT ClassFactory::QueryInterface(REFIID riid, void** ppv)
{
    try {
        debugOutput("+ ClassFactory::QueryInterface()");
        // A null ppv is refused by MapSupportedInterfaces before it writes anything.
        const HRESULT hr = MapSupportedInterfaces(riid, ppv);
        if (SUCCEEDED(hr)) {
            debugOutput("ClassFactory::QueryInterface SUCCEEDED");
            AddRef();
        }
        return hr;
    } catch (...) {
        return reportException();
    }
}

ULONG ClassFactory::AddRef() { return static_cast<ULONG>(++refCount); }

ULONG ClassFactory::Release()
{
    const std::int64_t count = --refCount;
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT ClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    try {
        debugOutput("+ CreateInstance of Provider in ClassFactory");
        // Before the aggregation test: even a refused call sets logging up.
        setUpLoggingOnce();
        if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
        return Provider::CreateInstance(riid, ppv);
    } catch (...) {
        return reportException();
    }
}

HRESULT ClassFactory::LockServer(BOOL fLock)
{
    debugOutput("+ ClassFactory::LockServer(" + std::to_string(fLock) + ")");
    if (fLock)
        DllAddRef();
    else
        DllRelease();
    return S_OK;
}

HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    try {
        debugOutput("+ CreateInstance of ClassFactory");
        if (!IsEqualCLSID(rclsid, GetProviderClsid())) return CLASS_E_CLASSNOTAVAILABLE;
        std::unique_ptr<ClassFactory, ComReleaser> factory(new ClassFactory());
        const HRESULT hr = factory->MapSupportedInterfaces(riid, ppv);
        // The caller receives the construction reference; a refused factory is released.
        if (SUCCEEDED(hr)) factory.release();
        return hr;
    } catch (...) {
        return reportException();
    }
}

}  // namespace kestrov
