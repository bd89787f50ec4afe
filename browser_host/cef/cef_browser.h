// A browser, its host, its frames and the requests they make. The back end implements them.
#pragma once

#include "browser_host/cef/cef_base.h"
#include "browser_host/cef/cef_types.h"

class CefBrowserHost;
class CefClient;
class CefFrame;

// Extra information for a new browser, and a request context; the program passes neither.
class CefDictionaryValue : public virtual CefBaseRefCounted {};
class CefRequestContext : public virtual CefBaseRefCounted {};

class CefRequest : public virtual CefBaseRefCounted {
public:
    virtual CefString GetURL() = 0;
};

class CefFrame : public virtual CefBaseRefCounted {
public:
    // The address the frame shows, empty before its first load.
    virtual CefString GetURL() = 0;
    virtual void LoadURL(const CefString& url) = 0;
};

class CefBrowser : public virtual CefBaseRefCounted {
public:
    virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
    virtual bool IsSame(CefRefPtr<CefBrowser> that) = 0;
    virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
};

class CefBrowserHost : public virtual CefBaseRefCounted {
public:
    // A browser in a native top-level window. Goes to the back end; fails with extra information
    // or a request context, which no back end carries.
    static bool CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
        const CefString& url, const CefBrowserSettings& settings,
        CefRefPtr<CefDictionaryValue> extra_info, CefRefPtr<CefRequestContext> request_context);

    virtual cef_window_handle_t GetWindowHandle() = 0;
    // Asks the page whether it may close; true when the browser has closed or may close now.
    virtual bool TryCloseBrowser() = 0;
    virtual cef_runtime_style_t GetRuntimeStyle() = 0;
};
