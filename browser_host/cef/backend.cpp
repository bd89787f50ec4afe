/*
 * Passes the layer's process calls, factories and window calls to the one installed back end,
 * looked up afresh on each call. With none installed, factories and window calls return false,
 * null or zero, and the void calls do nothing. CefExecuteProcess and the two encoders need no back
 * end, as they rest on the policy code. CefInitialize publishes the global command line and
 * CefShutdown clears it, so the two belong together.
 */
#include "browser_host/cef/backend.h"

#include "browser_host/cef/cef_command_line.h"
#include "browser_host/cef/cef_encode.h"
#include "browser_host/policy/error_page.h"
#include "browser_host/policy/exit_codes.h"
#include "browser_host/policy/switches.h"

namespace qvcef {
namespace {
// Set and read on the main thread only.
Backend* installed = nullptr;
}  // namespace

// Swaps the pointer only: the former back end is neither shut down nor deleted, and the caller
// must keep the new one alive while it is installed.
void InstallBackend(Backend* backend) { installed = backend; }
Backend* InstalledBackend() { return installed; }

}  // namespace qvcef

// Leaves the global command line as it was; CefInitialize is the call that sets it.
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp>, void*)
{
    // The engine's helper processes are programs of its own; this program is never one, so a
    // process-type switch means there is nothing to run.
    const auto switches = qvcef::policy::hostSwitches(
        qvcef::policy::readSwitches(qvcef::ArgumentsAfterProgram(args)));
    return switches.processType.empty() ? -1 : qvcef::policy::kExitHelperProcess;
}

bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
    void*)
{
    // Set before the back end starts, so code run during Initialize can already read the switches.
    // It stays set even when the start fails, until CefShutdown.
    qvcef::SetGlobalCommandLine(&args);
    qvcef::Backend* backend = qvcef::InstalledBackend();
    return backend && backend->Initialize(args, settings, application);
}

void CefRunMessageLoop()
{
    // Without a back end this returns at once instead of blocking.
    if (qvcef::Backend* backend = qvcef::InstalledBackend()) backend->RunMessageLoop();
}

void CefQuitMessageLoop()
{
    if (qvcef::Backend* backend = qvcef::InstalledBackend()) backend->QuitMessageLoop();
}

void CefShutdown()
{
    // The back end shuts down first, so objects it releases on the way can still read the global
    // command line.
    if (qvcef::Backend* backend = qvcef::InstalledBackend()) backend->Shutdown();
    qvcef::SetGlobalCommandLine(nullptr);
}

int CefGetExitCode()
{
    qvcef::Backend* backend = qvcef::InstalledBackend();
    // With no back end there is none to ask for a reason, so the failed start itself is the
    // answer.
    return backend ? backend->ExitCode() : qvcef::policy::kExitStartFailed;
}

// No back end carries extra information or a request context to a browser; a call with either
// fails rather than lose them.
bool CefBrowserHost::CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
    const CefString& url, const CefBrowserSettings& settings, CefRefPtr<CefDictionaryValue> extra_info,
    CefRefPtr<CefRequestContext> request_context)
{
    qvcef::Backend* backend = qvcef::InstalledBackend();
    // The test is for a non-null pointer, so even an empty dictionary makes the call fail.
    if (!backend || extra_info || request_context) return false;
    return backend->CreateBrowser(windowInfo, client, url, settings);
}

CefRefPtr<CefBrowserView> CefBrowserView::CreateBrowserView(CefRefPtr<CefClient> client,
    const CefString& url, const CefBrowserSettings& settings, CefRefPtr<CefDictionaryValue> extra_info,
    CefRefPtr<CefRequestContext> request_context, CefRefPtr<CefBrowserViewDelegate> delegate)
{
    qvcef::Backend* backend = qvcef::InstalledBackend();
    if (!backend || extra_info || request_context) return nullptr;
    return backend->CreateBrowserView(client, url, settings, delegate);
}

CefRefPtr<CefBrowserView> CefBrowserView::GetForBrowser(CefRefPtr<CefBrowser> browser)
{
    qvcef::Backend* backend = qvcef::InstalledBackend();
    // A null browser is answered here and never reaches the back end.
    return backend && browser ? backend->BrowserViewForBrowser(browser) : nullptr;
}

CefRefPtr<CefWindow> CefWindow::CreateTopLevelWindow(CefRefPtr<CefWindowDelegate> delegate)
{
    qvcef::Backend* backend = qvcef::InstalledBackend();
    return backend ? backend->CreateTopLevelWindow(delegate) : nullptr;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName)
{
    qvcef::Backend* backend = qvcef::InstalledBackend();
    return backend ? backend->GetModuleHandle(moduleName) : nullptr;
}

HICON LoadIconW(HINSTANCE instance, LPCWSTR iconName)
{
    qvcef::Backend* backend = qvcef::InstalledBackend();
    // The name may be a number made by MAKEINTRESOURCEW, so it is passed on unread; treating it as
    // text here would dereference that number.
    return backend ? backend->LoadIcon(instance, iconName) : nullptr;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    qvcef::Backend* backend = qvcef::InstalledBackend();
    return backend ? backend->SendMessage(window, message, wParam, lParam) : 0;
}

BOOL SetWindowTextW(HWND window, LPCWSTR text)
{
    qvcef::Backend* backend = qvcef::InstalledBackend();
    return backend ? backend->SetWindowText(window, text) : FALSE;
}

CefString CefBase64Encode(const void* data, size_t data_size)
{
    return qvcef::policy::base64Encode(data, data_size);
}

CefString CefURIEncode(const CefString& text, bool use_plus)
{
    return qvcef::policy::uriEncode(text, use_plus);
}
