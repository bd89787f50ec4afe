// The Views mode: a browser view inside a top-level window, each steered by a delegate.
#pragma once

#include "browser_host/cef/cef_client.h"

class CefView;
class CefWindow;
class CefBrowserView;

class CefViewDelegate : public virtual CefBaseRefCounted {
public:
    virtual CefSize GetPreferredSize(CefRefPtr<CefView>) { return CefSize(); }
};

class CefWindowDelegate : public CefViewDelegate {
public:
    virtual void OnWindowCreated(CefRefPtr<CefWindow>) {}
    virtual void OnWindowDestroyed(CefRefPtr<CefWindow>) {}
    virtual cef_show_state_t GetInitialShowState(CefRefPtr<CefWindow>) { return CEF_SHOW_STATE_NORMAL; }
    // False keeps the window open.
    virtual bool CanClose(CefRefPtr<CefWindow>) { return true; }
    virtual cef_runtime_style_t GetWindowRuntimeStyle() { return CEF_RUNTIME_STYLE_DEFAULT; }
};

class CefBrowserViewDelegate : public CefViewDelegate {
public:
    // True: the delegate gave the popup's view a window of its own.
    virtual bool OnPopupBrowserViewCreated(CefRefPtr<CefBrowserView> /*browser_view*/,
        CefRefPtr<CefBrowserView> /*popup_browser_view*/, bool /*is_devtools*/)
    {
        return false;
    }
    virtual cef_runtime_style_t GetBrowserRuntimeStyle() { return CEF_RUNTIME_STYLE_DEFAULT; }
};

class CefView : public virtual CefBaseRefCounted {};

class CefBrowserView : public CefView {
public:
    // Goes to the back end; the browser is created when the view is added to a window. Null with
    // extra information or a request context, which no back end carries.
    static CefRefPtr<CefBrowserView> CreateBrowserView(CefRefPtr<CefClient> client,
        const CefString& url, const CefBrowserSettings& settings,
        CefRefPtr<CefDictionaryValue> extra_info, CefRefPtr<CefRequestContext> request_context,
        CefRefPtr<CefBrowserViewDelegate> delegate);
    // The view that holds the browser, or null for a browser in a native window.
    static CefRefPtr<CefBrowserView> GetForBrowser(CefRefPtr<CefBrowser> browser);

    virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
    // The window the view was added to, or null.
    virtual CefRefPtr<CefWindow> GetWindow() = 0;
};

class CefWindow : public CefView {
public:
    static CefRefPtr<CefWindow> CreateTopLevelWindow(CefRefPtr<CefWindowDelegate> delegate);

    virtual void AddChildView(CefRefPtr<CefView> view) = 0;
    virtual void SetAlwaysOnTop(bool on_top) = 0;
    virtual void Show() = 0;
    virtual void SetTitle(const CefString& title) = 0;
};
