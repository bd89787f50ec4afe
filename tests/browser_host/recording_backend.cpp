#include "tests/browser_host/recording_backend.h"

#include "browser_host/cef/text_utf16.h"

namespace qvcef::testing {
namespace {

std::string styleName(cef_runtime_style_t style)
{
    switch (style) {
    case CEF_RUNTIME_STYLE_DEFAULT: return "default";
    case CEF_RUNTIME_STYLE_CHROME: return "chrome";
    case CEF_RUNTIME_STYLE_ALLOY: return "alloy";
    }
    return "?";
}

class FakeRequest : public CefRequest {
public:
    explicit FakeRequest(std::string url) : url_(std::move(url)) {}
    CefString GetURL() override { return url_; }

private:
    std::string url_;
};

class FakeMenuModel : public CefMenuModel {
public:
    explicit FakeMenuModel(std::size_t items) : items_(items) {}
    bool Clear() override
    {
        items_ = 0;
        return true;
    }
    size_t GetCount() override { return items_; }

private:
    std::size_t items_;
};

class FakeFileDialogCallback : public CefFileDialogCallback {
public:
    explicit FakeFileDialogCallback(int& cancels) : cancels_(cancels) {}
    void Cancel() override { ++cancels_; }

private:
    int& cancels_;
};

HWND fakeHandle(int number) { return reinterpret_cast<HWND>(static_cast<ULONG_PTR>(0x1000 + number)); }

}  // namespace

void FakeFrame::LoadURL(const CefString& address)
{
    backend_.record("LoadURL(" + name_ + ", " + address + ")");
    url = address;
}

cef_window_handle_t FakeBrowserHost::GetWindowHandle() { return browser_.handle; }

bool FakeBrowserHost::TryCloseBrowser()
{
    backend_.record("TryCloseBrowser(" + browser_.name + ")");
    return browser_.tryCloseAnswer;
}

cef_runtime_style_t FakeBrowserHost::GetRuntimeStyle() { return browser_.style; }

FakeBrowser::FakeBrowser(RecordingBackend& backend, int n, CefRefPtr<CefClient> c,
    cef_runtime_style_t s, HWND h)
    : number(n), name("browser" + std::to_string(n)), client(c), style(s), handle(h),
      frame(new FakeFrame(backend, "frame" + std::to_string(n))), host_(new FakeBrowserHost(backend, *this))
{
}

FakeBrowserView::FakeBrowserView(int n, CefRefPtr<CefClient> c,
    std::string u, CefRefPtr<CefBrowserViewDelegate> d)
    : name("view" + std::to_string(n)), client(c), url(std::move(u)), delegate(d)
{
}

CefRefPtr<CefWindow> FakeBrowserView::GetWindow() { return window; }

FakeWindow::FakeWindow(RecordingBackend& backend, int n, CefRefPtr<CefWindowDelegate> d)
    : name("window" + std::to_string(n)), delegate(d), backend_(backend)
{
}

void FakeWindow::AddChildView(CefRefPtr<CefView> child)
{
    auto* browserView = dynamic_cast<FakeBrowserView*>(child.get());
    backend_.record("AddChildView(" + name + ", " + (browserView ? browserView->name : "?") + ")");
    if (!browserView) return;
    view = browserView;
    view->window = this;
    if (!view->browser) {
        const cef_runtime_style_t asked =
            view->delegate ? view->delegate->GetBrowserRuntimeStyle() : CEF_RUNTIME_STYLE_DEFAULT;
        view->browser = backend_.makeBrowser(view->client, asked, false);
    }
}

void FakeWindow::SetAlwaysOnTop(bool on_top)
{
    backend_.record("SetAlwaysOnTop(" + name + ", " + (on_top ? "true" : "false") + ")");
}

void FakeWindow::Show() { backend_.record("Show(" + name + ")"); }

void FakeWindow::SetTitle(const CefString& text)
{
    backend_.record("SetTitle(" + name + ", " + text + ")");
    title = text;
}

RecordingBackend::RecordingBackend() : moduleHandle(reinterpret_cast<HMODULE>(0x400000)) {}

RecordingBackend::~RecordingBackend() { Shutdown(); }

bool RecordingBackend::Initialize(const CefMainArgs&, const CefSettings& settings, CefRefPtr<CefApp> application)
{
    record(std::string("CefInitialize(no_sandbox=") + (settings.no_sandbox ? "true" : "false") + ")");
    if (failInitialize) return false;
    app_ = application;
    return true;
}

void RecordingBackend::RunMessageLoop()
{
    record("CefRunMessageLoop");
    quit_ = false;
    if (app_) {
        if (CefRefPtr<CefBrowserProcessHandler> handler = app_->GetBrowserProcessHandler()) {
            handler->OnContextInitialized();
        }
    }
    while (!quit_) {
        if (tasks.empty()) {
            // A real loop would wait for ever; the test learns of it instead.
            loopRanDry = true;
            return;
        }
        auto task = std::move(tasks.front());
        tasks.pop_front();
        task();
    }
}

void RecordingBackend::QuitMessageLoop()
{
    record("CefQuitMessageLoop");
    quit_ = true;
}

void RecordingBackend::Shutdown()
{
    if (app_ || !browsers.empty() || !views.empty() || !windows.empty()) record("CefShutdown");
    tasks.clear();
    // Views and windows point at each other; the links go first.
    for (auto& view : views) {
        view->window = nullptr;
        view->browser = nullptr;
        view->delegate = nullptr;
        view->client = nullptr;
    }
    for (auto& window : windows) {
        window->view = nullptr;
        window->delegate = nullptr;
    }
    for (auto& browser : browsers) browser->client = nullptr;
    views.clear();
    windows.clear();
    browsers.clear();
    app_ = nullptr;
}

std::size_t RecordingBackend::heldReferences() const
{
    return browsers.size() + views.size() + windows.size() + (app_ ? 1 : 0) + tasks.size();
}

CefRefPtr<FakeBrowser> RecordingBackend::makeBrowser(CefRefPtr<CefClient> client,
    cef_runtime_style_t asked, bool native)
{
    const cef_runtime_style_t style = forcedRuntimeStyle
        ? *forcedRuntimeStyle
        : asked == CEF_RUNTIME_STYLE_ALLOY ? CEF_RUNTIME_STYLE_ALLOY : CEF_RUNTIME_STYLE_CHROME;
    const int number = static_cast<int>(browsers.size()) + 1;
    CefRefPtr<FakeBrowser> browser(new FakeBrowser(*this, number, client, style,
        native && nullWindowHandles ? nullptr : fakeHandle(number)));
    browsers.push_back(browser);
    if (client) {
        if (CefRefPtr<CefLifeSpanHandler> handler = client->GetLifeSpanHandler()) {
            handler->OnAfterCreated(browser.get());
        }
    }
    return browser;
}

bool RecordingBackend::CreateBrowser(const CefWindowInfo& info, CefRefPtr<CefClient> client,
    const CefString& url, const CefBrowserSettings& settings)
{
    record("CreateBrowser(" + url + ")");
    windowInfos.push_back(info);
    browserSettings.push_back(settings);
    CefRefPtr<FakeBrowser> browser = makeBrowser(client, info.runtime_style, true);
    browser->frame->url = url;
    return true;
}

CefRefPtr<CefBrowserView> RecordingBackend::CreateBrowserView(CefRefPtr<CefClient> client,
    const CefString& url, const CefBrowserSettings& settings, CefRefPtr<CefBrowserViewDelegate> delegate)
{
    const int number = static_cast<int>(views.size()) + 1;
    CefRefPtr<FakeBrowserView> view(new FakeBrowserView(number, client, url, delegate));
    record("CreateBrowserView(" + view->name + ", " + url + ", " +
        styleName(delegate ? delegate->GetBrowserRuntimeStyle() : CEF_RUNTIME_STYLE_DEFAULT) + ")");
    browserSettings.push_back(settings);
    views.push_back(view);
    return view.get();
}

CefRefPtr<CefBrowserView> RecordingBackend::BrowserViewForBrowser(CefRefPtr<CefBrowser> browser)
{
    for (auto& view : views) {
        if (view->browser && view->browser->IsSame(browser)) return view.get();
    }
    return nullptr;
}

CefRefPtr<CefWindow> RecordingBackend::CreateTopLevelWindow(CefRefPtr<CefWindowDelegate> delegate)
{
    const int number = static_cast<int>(windows.size()) + 1;
    CefRefPtr<FakeWindow> window(new FakeWindow(*this, number, delegate));
    windows.push_back(window);
    record("CreateTopLevelWindow(" + window->name + ", " +
        styleName(delegate->GetWindowRuntimeStyle()) + ", state " +
        std::to_string(delegate->GetInitialShowState(window.get())) + ")");
    delegate->OnWindowCreated(window.get());
    return window.get();
}

HMODULE RecordingBackend::GetModuleHandle(LPCWSTR moduleName)
{
    record(std::string("GetModuleHandleW(") + (moduleName ? Utf16ToUtf8(moduleName) : "null") + ")");
    return moduleHandle;
}

HICON RecordingBackend::LoadIcon(HINSTANCE instance, LPCWSTR iconName)
{
    const std::string name = IS_INTRESOURCE(iconName)
        ? std::to_string(reinterpret_cast<ULONG_PTR>(iconName))
        : Utf16ToUtf8(iconName);
    record(std::string("LoadIconW(") + (instance == moduleHandle ? "module" : "other") + ", " + name + ")");
    if (!IS_INTRESOURCE(iconName)) return nullptr;
    const IconImage* image = FindIconImage(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(iconName)));
    return reinterpret_cast<HICON>(const_cast<IconImage*>(image));
}

std::string RecordingBackend::handleName(HWND window) const
{
    for (const auto& browser : browsers) {
        if (browser->handle && browser->handle == window) return "hwnd" + std::to_string(browser->number);
    }
    return window ? "unknown-hwnd" : "null";
}

LRESULT RecordingBackend::SendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    const auto* image = reinterpret_cast<const IconImage*>(lParam);
    const std::string icon = image ? "icon" + std::to_string(image->id) : "null";
    record("SendMessageW(" + handleName(window) + ", " + std::to_string(message) + ", " +
        std::to_string(wParam) + ", " + icon + ")");
    return 0;
}

BOOL RecordingBackend::SetWindowText(HWND window, LPCWSTR text)
{
    record("SetWindowTextW(" + handleName(window) + ", " + Utf16ToUtf8(text) + ")");
    return TRUE;
}

void RecordingBackend::raiseTitle(FakeBrowser& browser, const std::string& title)
{
    if (auto handler = browser.client->GetDisplayHandler()) handler->OnTitleChange(&browser, title);
}

bool RecordingBackend::raisePopup(FakeBrowser& browser, const std::string& target,
    cef_window_open_disposition_t disposition)
{
    auto handler = browser.client->GetLifeSpanHandler();
    return handler && handler->OnBeforePopup(&browser, browser.frame, target, "", disposition, true);
}

bool RecordingBackend::raiseNavigation(FakeBrowser& browser, const std::string& frameUrl,
    const std::string& requestUrl, bool userGesture, bool isRedirect)
{
    auto handler = browser.client->GetRequestHandler();
    if (!handler) return false;
    CefRefPtr<FakeFrame> frame(new FakeFrame(*this, "subframe"));
    frame->url = frameUrl;
    return handler->OnBeforeBrowse(&browser, frame.get(), new FakeRequest(requestUrl), userGesture, isRedirect);
}

void RecordingBackend::raiseLoadError(FakeBrowser& browser, int code, const std::string& text,
    const std::string& url)
{
    if (auto handler = browser.client->GetLoadHandler()) {
        handler->OnLoadError(&browser, browser.frame.get(), code, text, url);
    }
}

std::size_t RecordingBackend::raiseContextMenu(FakeBrowser& browser, std::size_t items)
{
    CefRefPtr<FakeMenuModel> model(new FakeMenuModel(items));
    if (auto handler = browser.client->GetContextMenuHandler()) {
        handler->OnBeforeContextMenu(&browser, browser.frame.get(), model.get());
    }
    return model->GetCount();
}

bool RecordingBackend::raiseContextMenuCommand(FakeBrowser& browser, int command)
{
    auto handler = browser.client->GetContextMenuHandler();
    return handler && handler->OnContextMenuCommand(&browser, browser.frame.get(), command, 0);
}

bool RecordingBackend::raiseFileDialog(FakeBrowser& browser, int& cancels)
{
    auto handler = browser.client->GetDialogHandler();
    return handler && handler->OnFileDialog(&browser, FILE_DIALOG_OPEN, "", "", {},
        new FakeFileDialogCallback(cancels));
}

bool RecordingBackend::raiseDownload(FakeBrowser& browser, const std::string& url)
{
    auto handler = browser.client->GetDownloadHandler();
    return handler ? handler->CanDownload(&browser, url, "GET") : true;
}

bool RecordingBackend::raiseChromeCommand(FakeBrowser& browser, int command)
{
    auto handler = browser.client->GetCommandHandler();
    return handler && handler->OnChromeCommand(&browser, command, CEF_WOD_CURRENT_TAB);
}

void RecordingBackend::raiseWindowClose(FakeWindow& window)
{
    CefRefPtr<FakeWindow> keep(&window);
    if (window.delegate && !window.delegate->CanClose(&window)) {
        record("close refused(" + window.name + ")");
        return;
    }
    CefRefPtr<FakeBrowser> browser = window.view ? window.view->browser : nullptr;
    if (browser) {
        auto handler = browser->client->GetLifeSpanHandler();
        if (handler && handler->DoClose(browser.get())) return;
    }
    record("window destroyed(" + window.name + ")");
    if (window.delegate) window.delegate->OnWindowDestroyed(&window);
    if (browser) {
        if (auto handler = browser->client->GetLifeSpanHandler()) handler->OnBeforeClose(browser.get());
    }
}

void RecordingBackend::raiseBrowserClose(FakeBrowser& browser)
{
    CefRefPtr<FakeBrowser> keep(&browser);
    auto handler = browser.client->GetLifeSpanHandler();
    if (!handler) return;
    if (handler->DoClose(&browser)) return;
    record("window destroyed(" + browser.name + ")");
    handler->OnBeforeClose(&browser);
}

void RecordingBackend::raiseUnknownBrowserClose(FakeBrowser& like)
{
    CefRefPtr<FakeBrowser> stranger(new FakeBrowser(*this, 99, like.client, like.style, nullptr));
    if (auto handler = like.client->GetLifeSpanHandler()) handler->OnBeforeClose(stranger.get());
}

}  // namespace qvcef::testing
