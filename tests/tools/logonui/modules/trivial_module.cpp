// The smallest module a LogonUI host can load: DllMain, a DllGetClassObject that hands out a
// class factory for any class, a factory whose CreateInstance has nothing to create, and
// DllCanUnloadNow over the factory's life. Each export and factory call is reported to the
// debugger output ("trivial: ..."), so tests see the calls from the module's side.
#include <atomic>
#include <string>

#include "platform/kernel32.h"
#include "platform/unknwn.h"

namespace {

std::atomic<long> gObjects{0};
std::atomic<long> gLocks{0};

void report(const std::u16string& text) { OutputDebugStringW((u"trivial: " + text).c_str()); }

class Factory final : public IClassFactory {
public:
    Factory() { ++gObjects; }

    HRESULT QueryInterface(REFIID riid, void** ppvObject) override
    {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = nullptr;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
        *ppvObject = static_cast<IClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++references_); }
    ULONG Release() override
    {
        const long left = --references_;
        if (left == 0) {
            report(u"Factory::Release -> 0");
            delete this;
        }
        return static_cast<ULONG>(left);
    }
    HRESULT CreateInstance(IUnknown*, REFIID, void** ppvObject) override
    {
        report(u"CreateInstance");
        if (ppvObject != nullptr) *ppvObject = nullptr;
        return E_NOTIMPL;
    }
    HRESULT LockServer(BOOL fLock) override
    {
        gLocks += fLock ? 1 : -1;
        return S_OK;
    }

private:
    ~Factory() { --gObjects; }

    std::atomic<long> references_{1};
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    report(reason == DLL_PROCESS_ATTACH ? u"DllMain(DLL_PROCESS_ATTACH)"
                                        : u"DllMain(DLL_PROCESS_DETACH)");
    return TRUE;
}

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID, REFIID riid,
                                                                 void** ppv)
{
    report(u"DllGetClassObject");
    auto* factory = new Factory;
    const HRESULT result = factory->QueryInterface(riid, ppv);
    factory->Release();
    return result;
}

__attribute__((visibility("default"))) HRESULT DllCanUnloadNow()
{
    report(u"DllCanUnloadNow");
    return gObjects == 0 && gLocks == 0 ? S_OK : S_FALSE;
}
}
