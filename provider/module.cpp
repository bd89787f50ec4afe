#include "provider/module.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <atomic>
#include <string>

#include "com/debug_output.h"
#include "com/module_references.h"
#include "platform/kernel32.h"
#include "provider/class_factory.h"
#include "provider/local_system.h"
#include "runtime/sysinfo.h"
#include "storage/derived_key_cache.h"

namespace {

constexpr const char* kProductName = "Quorvane Velkora for Windows";
constexpr const char* kProductVersion = "26.00.02";

std::atomic<OSSL_PROVIDER*> openSslProvider{nullptr};

// Starts OpenSSL without reading any configuration file and loads its default provider.
// libcrypto is shared with the host process here, so the load keeps OpenSSL's fallback loading
// of the default provider: a host that never loaded a provider itself keeps its algorithms after
// this module unloads its own reference at process detach.
bool InitializeOpenSsl()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    OSSL_PROVIDER* provider = OSSL_PROVIDER_try_load(nullptr, "default", 1);
    if (provider != nullptr) {
        openSslProvider.store(provider);
        return true;
    }
    const unsigned long code = ERR_get_error();
    char text[256] = {};
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    else
        std::string("unknown error").copy(text, sizeof text - 1);
    kestrov::debugOutput(std::string("** Unable to initialize OpenSSL Provider: ") + text);
    return false;
}

void setProductTextOnce()
{
    static const bool done = [] {
        if (IsRunningAsLocalSystem())
            sysinfo::SetProductName(std::string(kProductName) + " " + kProductVersion);
        return true;
    }();
    static_cast<void>(done);
}

}  // namespace

extern "C" {

BOOL DllMain(HINSTANCE hInstance, DWORD reason, LPVOID)
{
    try {
        setProductTextOnce();
        switch (reason) {
            case DLL_PROCESS_ATTACH:
                kestrov::debugOutput("==== DLLMain init ====");
                DisableThreadLibraryCalls(hInstance);
                if (!InitializeOpenSsl()) kestrov::debugOutput("Unable to initialize OpenSSL");
                break;
            case DLL_PROCESS_DETACH:
                // The databases' derived keys go with the module.
                nc::clearSqlCipherKeys();
                if (OSSL_PROVIDER* provider = openSslProvider.exchange(nullptr))
                    OSSL_PROVIDER_unload(provider);
                break;
            default:
                break;
        }
    } catch (...) {
        // Nothing may leave the loader's call; the library stays loaded.
    }
    kestrov::setModuleInstance(hInstance);
    return TRUE;
}

HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    static const bool localSystem = IsRunningAsLocalSystem();
    if (!localSystem) return CLASS_E_CLASSNOTAVAILABLE;
    kestrov::debugOutput("** DLL -> DllGetClassObject");
    return kestrov::GetClassObject(rclsid, riid, ppv);
}

HRESULT DllCanUnloadNow() { return kestrov::moduleReferenceCount() == 0 ? S_OK : S_FALSE; }
}
