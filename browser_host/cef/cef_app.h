// The application object and the process-wide calls that start, run and end the engine.
#pragma once

#include "browser_host/cef/cef_client.h"

class CefBrowserProcessHandler : public virtual CefBaseRefCounted {
public:
    // On the UI thread, once the engine is ready for browsers.
    virtual void OnContextInitialized() {}
    // The client of browsers the engine creates itself.
    virtual CefRefPtr<CefClient> GetDefaultClient() { return nullptr; }
};

class CefApp : public virtual CefBaseRefCounted {
public:
    virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
};

// 0 or more when the arguments make this process one of the engine's helpers (which has then
// run); -1 for the browser process. Reads only the arguments.
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* windows_sandbox_info);
// Starts the engine; false when it cannot start (CefGetExitCode then says why).
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings,
    CefRefPtr<CefApp> application, void* windows_sandbox_info);
// Runs until CefQuitMessageLoop.
void CefRunMessageLoop();
void CefQuitMessageLoop();
// Releases every object of the engine and every reference it held to the program's objects.
void CefShutdown();
int CefGetExitCode();
