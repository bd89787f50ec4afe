// The back end that carries the layer out on WebKitGTK: one GTK window per browser, the engine's
// ephemeral website data, its web-process sandbox, and a private folder for what the engine
// writes about itself. No GTK or WebKit type in this header: the program's main includes it.
#pragma once

#include <memory>

#include "browser_host/cef/backend.h"

namespace qvcef::webkit {

class WebKitBackend : public Backend {
public:
    WebKitBackend();
    ~WebKitBackend() override;
    WebKitBackend(const WebKitBackend&) = delete;
    WebKitBackend& operator=(const WebKitBackend&) = delete;

    bool Initialize(const CefMainArgs& args, const CefSettings& settings,
        CefRefPtr<CefApp> application) override;
    void RunMessageLoop() override;
    void QuitMessageLoop() override;
    void Shutdown() override;
    int ExitCode() override;

    bool CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
        const CefString& url, const CefBrowserSettings& settings) override;
    CefRefPtr<CefBrowserView> CreateBrowserView(CefRefPtr<CefClient> client, const CefString& url,
        const CefBrowserSettings& settings, CefRefPtr<CefBrowserViewDelegate> delegate) override;
    CefRefPtr<CefBrowserView> BrowserViewForBrowser(CefRefPtr<CefBrowser> browser) override;
    CefRefPtr<CefWindow> CreateTopLevelWindow(CefRefPtr<CefWindowDelegate> delegate) override;

    HMODULE GetModuleHandle(LPCWSTR moduleName) override;
    HICON LoadIcon(HINSTANCE instance, LPCWSTR iconName) override;
    LRESULT SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL SetWindowText(HWND window, LPCWSTR text) override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace qvcef::webkit
