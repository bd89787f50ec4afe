// The exports of the module, as the host resolves them by name after loading it: the entry point
// it calls after loading and before unloading, the class object of the provider and the unload
// test. Besides these the module exports only the C interface of its SQLCipher build.
#pragma once

#include "platform/unknwn.h"

#define QV_MODULE_EXPORT __attribute__((visibility("default")))

extern "C" {

// Always TRUE. The first call of the process sets the product text (LocalSystem only); process
// attach starts OpenSSL's default provider, process detach unloads it; every call stores the
// module handle.
QV_MODULE_EXPORT BOOL DllMain(HINSTANCE hInstance, DWORD reason, LPVOID reserved);

// A class factory for the provider CLSID, handed out as `riid`. A process that does not run as
// LocalSystem gets CLASS_E_CLASSNOTAVAILABLE for every CLSID, for its whole life.
QV_MODULE_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);

// S_OK when no object of the library lives and no LockServer(TRUE) is outstanding, else S_FALSE.
QV_MODULE_EXPORT HRESULT DllCanUnloadNow();
}
