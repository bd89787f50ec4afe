// kestrov::ClassFactory: the COM class factory of the provider, handed out by DllGetClassObject.
// Its first CreateInstance sets the process's logging up; every CreateInstance makes a provider.
// It reports only to the debugger, never through the COM exception guard.
#pragma once

#include <atomic>
#include <cstdint>

#include "com/provider_clsid.h"
#include "platform/unknwn.h"

namespace kestrov {

class ClassFactory : public IClassFactory {
public:
    // Count 1 and a module reference.
    ClassFactory();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    HRESULT LockServer(BOOL fLock) override;
    virtual ~ClassFactory();

    // Hands the factory out as IUnknown or IClassFactory without adding a reference.
    HRESULT MapSupportedInterfaces(REFIID riid, void** ppv);

private:
    std::atomic<std::int64_t> refCount{1};
};

// A new factory handed out as `riid` in *ppv, the caller holding its construction reference;
// CLASS_E_CLASSNOTAVAILABLE for another CLSID than the provider's.
HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);

}  // namespace kestrov
