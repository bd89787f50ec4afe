// A back end for the browser host's classes without a display: it makes fake browsers, frames,
// views and windows, records every call the program makes into the layer (as text, with its
// arguments), and lets a test raise the engine's events through the client's handlers.
//
// Records name objects by their order of creation: "browser1", "view1", "window1"; a browser's
// window handle is "hwnd1" and icon 120 is "icon120".
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "browser_host/cef/backend.h"

namespace qvcef::testing {

class RecordingBackend;

class FakeFrame : public CefFrame {
public:
    FakeFrame(RecordingBackend& backend, std::string name) : backend_(backend), name_(std::move(name)) {}
    CefString GetURL() override { return url; }
    void LoadURL(const CefString& address) override;

    std::string url;

private:
    RecordingBackend& backend_;
    std::string name_;
};

class FakeBrowser;

class FakeBrowserHost : public CefBrowserHost {
public:
    FakeBrowserHost(RecordingBackend& backend, FakeBrowser& browser) : backend_(backend), browser_(browser) {}
    cef_window_handle_t GetWindowHandle() override;
    bool TryCloseBrowser() override;
    cef_runtime_style_t GetRuntimeStyle() override;

private:
    RecordingBackend& backend_;
    FakeBrowser& browser_;
};

class FakeBrowser : public CefBrowser {
public:
    FakeBrowser(RecordingBackend& backend, int number, CefRefPtr<CefClient> client,
        cef_runtime_style_t style, HWND handle);
    CefRefPtr<CefBrowserHost> GetHost() override { return host_; }
    bool IsSame(CefRefPtr<CefBrowser> that) override { return that.get() == this; }
    CefRefPtr<CefFrame> GetMainFrame() override { return frame; }

    const int number;
    const std::string name;
    CefRefPtr<CefClient> client;
    cef_runtime_style_t style;
    HWND handle;
    CefRefPtr<FakeFrame> frame;
    // TryCloseBrowser's answer.
    bool tryCloseAnswer = true;

private:
    CefRefPtr<FakeBrowserHost> host_;
};

class FakeWindow;

class FakeBrowserView : public CefBrowserView {
public:
    FakeBrowserView(int number, CefRefPtr<CefClient> client,
        std::string url, CefRefPtr<CefBrowserViewDelegate> delegate);
    CefRefPtr<CefBrowser> GetBrowser() override { return browser; }
    CefRefPtr<CefWindow> GetWindow() override;

    const std::string name;
    CefRefPtr<CefClient> client;
    const std::string url;
    CefRefPtr<CefBrowserViewDelegate> delegate;
    CefRefPtr<FakeBrowser> browser;  // made when the view is added to a window
    CefRefPtr<FakeWindow> window;
};

class FakeWindow : public CefWindow {
public:
    FakeWindow(RecordingBackend& backend, int number, CefRefPtr<CefWindowDelegate> delegate);
    void AddChildView(CefRefPtr<CefView> view) override;
    void SetAlwaysOnTop(bool on_top) override;
    void Show() override;
    void SetTitle(const CefString& title) override;

    const std::string name;
    CefRefPtr<CefWindowDelegate> delegate;
    CefRefPtr<FakeBrowserView> view;
    std::string title;

private:
    RecordingBackend& backend_;
};

class RecordingBackend : public Backend {
public:
    RecordingBackend();
    ~RecordingBackend() override;

    // --- what the layer forwards
    bool Initialize(const CefMainArgs& args, const CefSettings& settings,
        CefRefPtr<CefApp> application) override;
    void RunMessageLoop() override;
    void QuitMessageLoop() override;
    void Shutdown() override;
    int ExitCode() override { return exitCode; }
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

    // --- the test's settings
    bool failInitialize = false;
    int exitCode = 1;
    HMODULE moduleHandle;
    // Browsers get this style instead of the one asked for (DEFAULT resolves to CHROME).
    std::optional<cef_runtime_style_t> forcedRuntimeStyle;
    // Native browsers get a null window handle.
    bool nullWindowHandles = false;
    // Tasks the message loop runs after OnContextInitialized, in order, until it is quit.
    std::deque<std::function<void()>> tasks;

    // --- what happened
    std::vector<std::string> calls;
    std::vector<CefWindowInfo> windowInfos;
    std::vector<CefBrowserSettings> browserSettings;
    std::vector<CefRefPtr<FakeBrowser>> browsers;
    std::vector<CefRefPtr<FakeBrowserView>> views;
    std::vector<CefRefPtr<FakeWindow>> windows;
    bool loopRanDry = false;
    // References the back end holds (to its fakes and through them to the program's objects).
    std::size_t heldReferences() const;

    // --- the engine's events, through the browser's client
    void raiseTitle(FakeBrowser& browser, const std::string& title);
    bool raisePopup(FakeBrowser& browser, const std::string& target, cef_window_open_disposition_t disposition);
    // True when the handler cancelled it.
    bool raiseNavigation(FakeBrowser& browser, const std::string& frameUrl,
        const std::string& requestUrl, bool userGesture = false, bool isRedirect = false);
    void raiseLoadError(FakeBrowser& browser, int code, const std::string& text, const std::string& url);
    // The menu's item count after the handler saw it.
    std::size_t raiseContextMenu(FakeBrowser& browser, std::size_t items);
    bool raiseContextMenuCommand(FakeBrowser& browser, int command);
    // The handler's answer; cancels counts the callback's Cancel calls.
    bool raiseFileDialog(FakeBrowser& browser, int& cancels);
    bool raiseDownload(FakeBrowser& browser, const std::string& url);
    bool raiseChromeCommand(FakeBrowser& browser, int command);
    // The window system's close: the delegate's CanClose, then the browser's close.
    void raiseWindowClose(FakeWindow& window);
    // A native window's close: DoClose, then OnBeforeClose.
    void raiseBrowserClose(FakeBrowser& browser);
    void raiseUnknownBrowserClose(FakeBrowser& like);

    void record(std::string call) { calls.push_back(std::move(call)); }
    CefRefPtr<FakeBrowser> makeBrowser(CefRefPtr<CefClient> client, cef_runtime_style_t asked, bool native);
    std::string handleName(HWND window) const;

private:
    CefRefPtr<CefApp> app_;
    bool quit_ = false;
};

}  // namespace qvcef::testing
