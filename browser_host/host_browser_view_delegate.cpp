#include "browser_host/host_browser_view_delegate.h"

#include "browser_host/host_window_delegate.h"

HostBrowserViewDelegate::HostBrowserViewDelegate(cef_runtime_style_t runtime_style)
    : runtime_style_(runtime_style)
{
}

bool HostBrowserViewDelegate::OnPopupBrowserViewCreated(CefRefPtr<CefBrowserView>,
    CefRefPtr<CefBrowserView> popup_browser_view, bool)
{
    // The handler refuses popups before they exist; one that gets past it still gets a window.
    CefWindow::CreateTopLevelWindow(
        new HostWindowDelegate(popup_browser_view, runtime_style_, CEF_SHOW_STATE_NORMAL));
    return true;
}

cef_runtime_style_t HostBrowserViewDelegate::GetBrowserRuntimeStyle() { return runtime_style_; }
