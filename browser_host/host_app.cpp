#include "browser_host/host_app.h"

#include <cstdio>

#include "browser_host/cef/cef_command_line.h"
#include "browser_host/host_browser_view_delegate.h"
#include "browser_host/host_window_delegate.h"
#include "browser_host/policy/navigation.h"
#include "browser_host/policy/switches.h"
#include "browser_host/simple_handler.h"

namespace {

cef_show_state_t initialShowState(const CefString& value)
{
    if (value == "minimized") return CEF_SHOW_STATE_MINIMIZED;
    if (value == "maximized") return CEF_SHOW_STATE_MAXIMIZED;
    return CEF_SHOW_STATE_NORMAL;
}

// The address the browser opens. The launcher's address parser takes texts such as a file
// address for a host and path, so anything but http and https opens an empty page; the line
// leaves the address out, since standard error may be read by someone the address is not for.
std::string startAddress(const CefString& url)
{
    const auto page = qvcef::policy::startPage(url.empty() ? "about:blank" : url);
    if (page.refused) {
        std::fputs("qvcef: the start page was refused: only http and https pages are shown\n", stderr);
    }
    return page.url;
}

}  // namespace

void HostApp::OnContextInitialized()
{
    CefRefPtr<CefCommandLine> command_line = CefCommandLine::GetGlobalCommandLine();
    const bool use_alloy_style = command_line->HasSwitch("use-alloy-style");
    const std::string url = startAddress(command_line->GetSwitchValue("url"));

    CefRefPtr<HostHandler> handler(new HostHandler(use_alloy_style, url));

    CefBrowserSettings browser_settings;
    browser_settings.local_storage = STATE_DISABLED;

    const cef_runtime_style_t runtime_style =
        use_alloy_style ? CEF_RUNTIME_STYLE_ALLOY : CEF_RUNTIME_STYLE_DEFAULT;

    if (command_line->HasSwitch("use-native")) {
        CefWindowInfo window_info;
        window_info.window_name = "Quorvane";
        window_info.style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS | WS_VISIBLE;
        window_info.bounds = {CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT};
        window_info.parent_window = nullptr;
        window_info.ex_style = WS_EX_TOPMOST;
        window_info.runtime_style = runtime_style;
        CefBrowserHost::CreateBrowser(window_info, handler, url, browser_settings, nullptr, nullptr);
        return;
    }

    CefRefPtr<CefBrowserView> browser_view = CefBrowserView::CreateBrowserView(handler, url,
        browser_settings, nullptr, nullptr, new HostBrowserViewDelegate(runtime_style));
    const cef_show_state_t show_state =
        initialShowState(command_line->GetSwitchValue("initial-show-state"));
    CefWindow::CreateTopLevelWindow(new HostWindowDelegate(browser_view, runtime_style, show_state));
}

CefRefPtr<CefClient> HostApp::GetDefaultClient() { return HostHandler::GetInstance(); }
