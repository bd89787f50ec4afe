/*
 * Puts the browser view into its window, shows the window unless it starts hidden, and lets the
 * browser decide when it may close. The view is held from construction until the window is
 * destroyed.
 */
#include "browser_host/host_window_delegate.h"

HostWindowDelegate::HostWindowDelegate(CefRefPtr<CefBrowserView> browser_view,
    cef_runtime_style_t runtime_style, cef_show_state_t initial_show_state)
    : browser_view_(browser_view), runtime_style_(runtime_style), initial_show_state_(initial_show_state)
{
}

CefSize HostWindowDelegate::GetPreferredSize(CefRefPtr<CefView>) { return CefSize(800, 600); }

void HostWindowDelegate::OnWindowCreated(CefRefPtr<CefWindow> window)
{
    window->AddChildView(browser_view_);
    window->SetAlwaysOnTop(true);
    if (initial_show_state_ != CEF_SHOW_STATE_HIDDEN) window->Show();
}

// Once the reference is dropped, CanClose answers true without asking a browser.
void HostWindowDelegate::OnWindowDestroyed(CefRefPtr<CefWindow>) { browser_view_ = nullptr; }

cef_show_state_t HostWindowDelegate::GetInitialShowState(CefRefPtr<CefWindow>)
{
    return initial_show_state_;
}

bool HostWindowDelegate::CanClose(CefRefPtr<CefWindow>)
{
    // The page's unload handlers run before the window may go.
    if (!browser_view_) return true;
    // The view has no browser until it is added to a window; without one there are no handlers to
    // wait for.
    if (CefRefPtr<CefBrowser> browser = browser_view_->GetBrowser()) {
        return browser->GetHost()->TryCloseBrowser();
    }
    return true;
}

cef_runtime_style_t HostWindowDelegate::GetWindowRuntimeStyle() { return runtime_style_; }
