// The seam between the layer and an engine. The layer's free functions and static factories go to
// the back end the program installs at start: the WebKitGTK one in the program, a recording one in
// the tests. Everything runs on the main thread.
#pragma once

#include "browser_host/cef/cef_app.h"
#include "browser_host/cef/cef_views.h"

namespace qvcef {

class Backend {
public:
    virtual ~Backend() = default;

    // Starts the engine for the browser process; false sets ExitCode.
    virtual bool Initialize(const CefMainArgs& args, const CefSettings& settings,
        CefRefPtr<CefApp> application) = 0;
    // Runs the application's OnContextInitialized as the loop's first task, then runs the loop
    // until QuitMessageLoop.
    virtual void RunMessageLoop() = 0;
    virtual void QuitMessageLoop() = 0;
    // Releases every window, view and browser and every reference to the program's objects.
    virtual void Shutdown() = 0;
    virtual int ExitCode() = 0;

    virtual bool CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
        const CefString& url, const CefBrowserSettings& settings) = 0;
    virtual CefRefPtr<CefBrowserView> CreateBrowserView(CefRefPtr<CefClient> client,
        const CefString& url, const CefBrowserSettings& settings,
        CefRefPtr<CefBrowserViewDelegate> delegate) = 0;
    virtual CefRefPtr<CefBrowserView> BrowserViewForBrowser(CefRefPtr<CefBrowser> browser) = 0;
    virtual CefRefPtr<CefWindow> CreateTopLevelWindow(CefRefPtr<CefWindowDelegate> delegate) = 0;

    virtual HMODULE GetModuleHandle(LPCWSTR moduleName) = 0;
    virtual HICON LoadIcon(HINSTANCE instance, LPCWSTR iconName) = 0;
    virtual LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual BOOL SetWindowText(HWND window, LPCWSTR text) = 0;
};

// Installs the back end the layer forwards to (not owned; null removes it). Without one,
// CefInitialize fails with exit code 1 and the factories make nothing.
void InstallBackend(Backend* backend);
Backend* InstalledBackend();

// Installs a back end for a scope.
class BackendScope {
public:
    explicit BackendScope(Backend& backend) { InstallBackend(&backend); }
    ~BackendScope() { InstallBackend(nullptr); }
    BackendScope(const BackendScope&) = delete;
    BackendScope& operator=(const BackendScope&) = delete;
};

}  // namespace qvcef
