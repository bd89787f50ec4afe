// The delegate of the Views mode's browser view.
#pragma once

#include "browser_host/cef/cef_views.h"

// Gives the same fixed runtime style to the browser view and to any window it opens for a popup
// view, so a popup matches its opener.
class HostBrowserViewDelegate : public CefBrowserViewDelegate {
public:
    explicit HostBrowserViewDelegate(cef_runtime_style_t runtime_style);

    bool OnPopupBrowserViewCreated(CefRefPtr<CefBrowserView> browser_view,
        CefRefPtr<CefBrowserView> popup_browser_view, bool is_devtools) override;
    cef_runtime_style_t GetBrowserRuntimeStyle() override;

private:
    const cef_runtime_style_t runtime_style_;
};
