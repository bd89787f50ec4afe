#include "browser_host/simple_handler.h"

#include <algorithm>

#include "browser_host/cef/cef_check.h"
#include "browser_host/cef/cef_encode.h"
#include "browser_host/cef/cef_views.h"
#include "browser_host/cef/native_window.h"
#include "browser_host/cef/cef_app.h"
#include "browser_host/cef/text_utf16.h"
#include "browser_host/policy/error_page.h"

namespace {

// Set and cleared on the main thread, by the handler's constructor and destructor.
HostHandler* g_instance = nullptr;

// "Quorvane" for a title the engine derived from a data address, else the title.
std::string shownTitle(const std::string& title)
{
    return title.size() > 4 && title.compare(0, 5, "data:") == 0 ? "Quorvane" : title;
}

}  // namespace

HostHandler::HostHandler(bool is_alloy_style, const std::string& startPage)
    : is_alloy_style_(is_alloy_style), start_origin_(qvcef::policy::webOrigin(startPage)),
      awaiting_start_page_(start_origin_.has_value())
{
    g_instance = this;
}

HostHandler::~HostHandler() { g_instance = nullptr; }

HostHandler* HostHandler::GetInstance() { return g_instance; }

void HostHandler::OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title)
{
    const std::string text = shownTitle(title);
    if (CefRefPtr<CefBrowserView> view = CefBrowserView::GetForBrowser(browser)) {
        if (CefRefPtr<CefWindow> window = view->GetWindow()) window->SetTitle(text);
    } else if (is_alloy_style_) {
        SetNativeWindowTitle(browser, text);
    }
    // A Chrome-style native window keeps its title itself.
}

bool HostHandler::OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&,
    const CefString&, cef_window_open_disposition_t, bool)
{
    return true;
}

void HostHandler::OnAfterCreated(CefRefPtr<CefBrowser> browser)
{
    SetWindowIcon(browser);
    // The program asks for the style it checks here, so only a fault of the engine fails this.
    CHECK_EQ(is_alloy_style_ ? CEF_RUNTIME_STYLE_ALLOY : CEF_RUNTIME_STYLE_CHROME,
        browser->GetHost()->GetRuntimeStyle());
    browser_list_.push_back(browser);
}

bool HostHandler::DoClose(CefRefPtr<CefBrowser>)
{
    if (browser_list_.size() == 1) is_closing_ = true;
    return false;
}

void HostHandler::OnBeforeClose(CefRefPtr<CefBrowser> browser)
{
    const auto found = std::find_if(browser_list_.begin(), browser_list_.end(),
        [&](const CefRefPtr<CefBrowser>& listed) { return listed->IsSame(browser); });
    if (found != browser_list_.end()) browser_list_.erase(found);
    if (browser_list_.empty()) CefQuitMessageLoop();
}

void HostHandler::OnBeforeContextMenu(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
    CefRefPtr<CefMenuModel> model)
{
    model->Clear();
}

bool HostHandler::OnContextMenuCommand(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int, int)
{
    return false;
}

bool HostHandler::OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame,
    CefRefPtr<CefRequest> request, bool, bool)
{
    const std::string url = request->GetURL();
    if (!frame->GetURL().empty() && url.empty()) return true;
    // The first web navigation is the program's load of the start page (nothing else can
    // navigate before it); the engine reports it in its own form of the address, which the
    // frame may already show as its pending address.
    if (awaiting_start_page_) {
        if (auto origin = qvcef::policy::webOrigin(url)) {
            awaiting_start_page_ = false;
            start_origin_ = std::move(origin);
            return false;
        }
    }
    // The handler's own error page is let through once; every other navigation stays on the
    // start page's origin, so the sign-in screen never becomes a general browser.
    if (const auto own = std::find(own_loads_.begin(), own_loads_.end(), url); own != own_loads_.end()) {
        own_loads_.erase(own);
        return false;
    }
    return !qvcef::policy::navigationAllowed(start_origin_, url);
}

bool HostHandler::OnChromeCommand(CefRefPtr<CefBrowser>, int, cef_window_open_disposition_t)
{
    return true;
}

bool HostHandler::OnFileDialog(CefRefPtr<CefBrowser>, cef_file_dialog_mode_t, const CefString&,
    const CefString&, const std::vector<CefString>&, CefRefPtr<CefFileDialogCallback> callback)
{
    callback->Cancel();
    return true;
}

bool HostHandler::CanDownload(CefRefPtr<CefBrowser>, const CefString&, const CefString&)
{
    return false;
}

void HostHandler::OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame,
    cef_errorcode_t errorCode, const CefString& errorText, const CefString& failedUrl)
{
    if (!is_alloy_style_ || errorCode == ERR_ABORTED) return;
    // The address and text come from the page's side; the page escapes them.
    const std::string page = qvcef::policy::errorPage(failedUrl, errorText, errorCode);
    const std::string address = MakeDataUri(page, "text/html");
    own_loads_.push_back(address);
    frame->LoadURL(address);
}

std::string HostHandler::MakeDataUri(const std::string& data, const std::string& mime_type)
{
    return "data:" + mime_type + ";base64," +
        CefURIEncode(CefBase64Encode(data.data(), data.size()), false);
}

void HostHandler::SetWindowIcon(CefRefPtr<CefBrowser> browser)
{
    const HMODULE module = GetModuleHandleW(nullptr);
    if (!module) return;
    const HICON icon = LoadIconW(module, MAKEINTRESOURCEW(120));
    const HWND window = browser->GetHost()->GetWindowHandle();
    const LPARAM iconParameter = reinterpret_cast<LPARAM>(icon);
    SendMessageW(window, WM_SETICON, ICON_SMALL, iconParameter);
    SendMessageW(window, WM_SETICON, ICON_BIG, iconParameter);
}

void HostHandler::SetNativeWindowTitle(CefRefPtr<CefBrowser> browser, const CefString& title)
{
    const HWND window = browser->GetHost()->GetWindowHandle();
    if (!window) return;
    const std::u16string text = qvcef::Utf8ToUtf16(title);
    SetWindowTextW(window, text.c_str());
}
