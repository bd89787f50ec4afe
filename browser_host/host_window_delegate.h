// The delegate of the Views mode's top-level window.
#pragma once

#include "browser_host/cef/cef_views.h"

// Carries the view, runtime style and first show state from construction to the window's
// callbacks. The style and show state never change, while the view reference is cleared when the
// window is destroyed.
class HostWindowDelegate : public CefWindowDelegate {
public:
    HostWindowDelegate(CefRefPtr<CefBrowserView> browser_view, cef_runtime_style_t runtime_style,
        cef_show_state_t initial_show_state);

    CefSize GetPreferredSize(CefRefPtr<CefView> view) override;
    void OnWindowCreated(CefRefPtr<CefWindow> window) override;
    void OnWindowDestroyed(CefRefPtr<CefWindow> window) override;
    cef_show_state_t GetInitialShowState(CefRefPtr<CefWindow> window) override;
    bool CanClose(CefRefPtr<CefWindow> window) override;
    cef_runtime_style_t GetWindowRuntimeStyle() override;

private:
    CefRefPtr<CefBrowserView> browser_view_;
    const cef_runtime_style_t runtime_style_;
    // CEF_SHOW_STATE_HIDDEN also keeps OnWindowCreated from calling Show.
    const cef_show_state_t initial_show_state_;
};
