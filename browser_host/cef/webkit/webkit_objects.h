// The layer's browsers, views and windows over GTK and WebKit objects. Internal to the back end:
// includes the toolkit's headers. Everything runs on GTK's main thread.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "browser_host/cef/cef_views.h"

namespace qvcef::webkit {

class WkWindow;

// What a browser needs of the back end: the engine's context.
struct Engine {
    WebKitWebContext* context = nullptr;
};

// One browser: its web view, the host and the main frame in one object (a single count).
class WkBrowser : public CefBrowser, public CefBrowserHost, public CefFrame {
public:
    WkBrowser(Engine& engine, CefRefPtr<CefClient> client, const CefBrowserSettings& settings,
        cef_runtime_style_t style);

    GtkWidget* view() const { return GTK_WIDGET(view_); }
    // The top-level window the view sits in; set before OnAfterCreated.
    void attach(GtkWindow* window, CefRefPtr<WkWindow> viewsWindow);
    // OnAfterCreated, then the start page.
    void start(const std::string& url);
    // The window's close box: the page's unload handlers run first.
    void requestClose();
    // Drops the client and the window references (the end of the run).
    void release();

    // CefBrowser
    CefRefPtr<CefBrowserHost> GetHost() override { return this; }
    bool IsSame(CefRefPtr<CefBrowser> that) override;
    CefRefPtr<CefFrame> GetMainFrame() override { return this; }
    // CefBrowserHost
    cef_window_handle_t GetWindowHandle() override;
    bool TryCloseBrowser() override;
    cef_runtime_style_t GetRuntimeStyle() override { return style_; }
    // CefFrame
    CefString GetURL() override;
    void LoadURL(const CefString& url) override;

    // The engine's signals.
    gboolean decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    gboolean contextMenu(WebKitContextMenu* menu);
    gboolean fileChooser(WebKitFileChooserRequest* request);
    gboolean chromeCommand(int command);
    gboolean loadFailed(const char* uri, GError* error);
    void tlsFailed(GTlsCertificateFlags flags) { tlsFlags_ = flags; }
    void titleChanged();
    void addressChanged();
    void loadChanged(WebKitLoadEvent event);
    void closeRequested();
    void webProcessEnded(WebKitWebProcessTerminationReason reason);

private:
    gboolean decideNavigation(WebKitNavigationPolicyDecision* decision);
    gboolean decideNewWindow(WebKitNavigationPolicyDecision* decision);
    gboolean decideResponse(WebKitResponsePolicyDecision* decision);
    // The engine's kind of error page, for the failures after which the engine shows none.
    void showEngineErrorPage(const char* text);
    // A load of `url` that the engine dropped for a blank page without reporting a failure.
    void restrictedLoad(const std::string& url);

    Engine& engine_;
    CefRefPtr<CefClient> client_;
    cef_runtime_style_t style_;
    WebKitWebView* view_ = nullptr;  // owned by its window once attached
    GtkWindow* window_ = nullptr;
    CefRefPtr<WkWindow> viewsWindow_;  // the Views window, when there is one
    bool closing_ = false;
    bool closed_ = false;
    std::optional<unsigned> tlsFlags_;  // of the last TLS failure, until load-failed reads it
    std::string shownTitle_;  // the title last reported
    // The address of the page shown. The view's address moves to a new page's when its load
    // starts; the title keeps to the page on screen until the new one commits.
    std::string committedUrl_;
    // The first address the handler let through: the start page as the engine wrote it.
    std::string firstAllowedUrl_;
    // The page's process ended and that was reported; cleared when a page commits.
    bool processEndReported_ = false;
    // What the navigations let through asked for. The engine does not say which frame a
    // navigation is for, so a main-frame load's addresses are those let through since the
    // previous main-frame load started (a frame's among them).
    struct AskedAddresses {
        std::string web;     // the last http or https address
        bool other = false;  // an address of another kind (about:blank, the handler's page)
    };
    AskedAddresses asked_;      // since the main frame's last load started
    AskedAddresses loadAsked_;  // for the main frame's load under way, from its start to its commit
    // A dropped load was reported; cleared when a page commits.
    bool restrictedReported_ = false;
};

// A browser view: the browser is made when the view is added to a window.
class WkBrowserView : public CefBrowserView {
public:
    WkBrowserView(Engine& engine, CefRefPtr<CefClient> client, std::string url,
        const CefBrowserSettings& settings, CefRefPtr<CefBrowserViewDelegate> delegate)
        : engine_(engine), client_(client), url_(std::move(url)), settings_(settings),
          delegate_(delegate)
    {
    }

    // Makes the browser inside `window`.
    CefRefPtr<WkBrowser> addTo(CefRefPtr<WkWindow> window, GtkWindow* gtkWindow);
    void release();

    const std::string& url() const { return url_; }

    CefRefPtr<CefBrowser> GetBrowser() override { return browser_.get(); }
    CefRefPtr<CefWindow> GetWindow() override;

private:
    Engine& engine_;
    CefRefPtr<CefClient> client_;
    std::string url_;
    CefBrowserSettings settings_;
    CefRefPtr<CefBrowserViewDelegate> delegate_;
    CefRefPtr<WkBrowser> browser_;
    CefRefPtr<WkWindow> window_;
};

// A top-level window of the Views mode.
class WkWindow : public CefWindow {
public:
    WkWindow(Engine& engine, CefRefPtr<CefWindowDelegate> delegate,
        std::function<void(CefRefPtr<WkBrowser>)> browserMade);

    GtkWindow* gtkWindow() const { return window_; }
    // Asks the delegate; true when the window may go now.
    bool canClose();
    // The GTK window is gone: the delegate hears of it and every reference is dropped.
    void destroyed();
    void release();

    void AddChildView(CefRefPtr<CefView> view) override;
    void SetAlwaysOnTop(bool on_top) override;
    void Show() override;
    void SetTitle(const CefString& title) override;

private:
    Engine& engine_;
    CefRefPtr<CefWindowDelegate> delegate_;
    std::function<void(CefRefPtr<WkBrowser>)> browserMade_;
    GtkWindow* window_ = nullptr;
    CefRefPtr<WkBrowserView> view_;
    bool alwaysOnTop_ = false;
};

// Keeps a native window above and shows it as its Win32 styles ask.
void applyNativeStates(GtkWindow* window, unsigned style, unsigned exStyle);

}  // namespace qvcef::webkit
