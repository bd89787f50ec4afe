#include "browser_host/cef/webkit/webkit_backend.h"

#include <glib-unix.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "browser_host/cef/cef_command_line.h"
#include "browser_host/cef/text_utf16.h"
#include "browser_host/cef/webkit/private_folder.h"
#include "browser_host/cef/webkit/start_signals.h"
#include "browser_host/cef/webkit/webkit_objects.h"
#include "browser_host/policy/environment.h"
#include "browser_host/policy/exit_codes.h"
#include "browser_host/policy/proxy.h"
#include "browser_host/policy/switches.h"
#include "browser_host/policy/window_layout.h"

extern char** environ;

namespace qvcef::webkit {

struct WebKitBackend::State {
    int exitCode = policy::kExitClosed;
    std::string privateFolder;
    WebKitWebsiteDataManager* dataManager = nullptr;
    Engine engine;
    CefRefPtr<CefApp> application;
    std::vector<CefRefPtr<WkBrowser>> browsers;
    std::vector<CefRefPtr<WkWindow>> windows;
    std::vector<CefRefPtr<WkBrowserView>> views;
    std::vector<guint> signalSources;
    std::vector<GdkPixbuf*> icons;
    bool quitRequested = false;
    bool running = false;

    // The one line a failed start writes; never the address or the proxy text.
    void fail(int code, const char* reason)
    {
        std::fprintf(stderr, "qvcef: %s\n", reason);
        exitCode = code;
        releaseEngine();
        removeFolder();
        releaseSignals();
    }

    void removeFolder()
    {
        if (!privateFolder.empty()) removePrivateFolder(privateFolder);
        privateFolder.clear();
    }

    // Last of all, once the folder is gone: without the loop's handlers a signal ends the process
    // where it stands.
    void releaseSignals()
    {
        for (const guint source : signalSources) g_source_remove(source);
        signalSources.clear();
    }

    void releaseEngine()
    {
        if (engine.context != nullptr) g_object_unref(engine.context);
        engine.context = nullptr;
        if (dataManager != nullptr) g_object_unref(dataManager);
        dataManager = nullptr;
        for (GdkPixbuf* icon : icons) g_object_unref(icon);
        icons.clear();
    }

    bool knownWindow(HWND handle) const
    {
        for (const auto& browser : browsers)
            if (browser->GetWindowHandle() == handle && handle != nullptr) return true;
        return false;
    }

    // A signal closes the window as the user would: the page's unload handlers, then the end.
    void closeEverything()
    {
        for (const auto& window : windows) {
            if (window->gtkWindow() != nullptr && window->canClose())
                gtk_widget_destroy(GTK_WIDGET(window->gtkWindow()));
        }
        for (const auto& browser : browsers) browser->requestClose();
        if (windows.empty() && browsers.empty()) QuitLoop();
    }

    void QuitLoop()
    {
        quitRequested = true;
        if (running) gtk_main_quit();
    }
};

namespace {

gboolean onSignal(gpointer data)
{
    static_cast<WebKitBackend::State*>(data)->closeEverything();
    return G_SOURCE_CONTINUE;
}

// Downloads write nothing: one that starts despite the handler is cancelled at once.
void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer)
{
    webkit_download_cancel(download);
}

// The environment the engine sees, built before GTK starts: nothing of the caller's but the
// display, the locale and the time zone.
void replaceEnvironment(const std::string& privateFolder)
{
    std::vector<std::string> inherited;
    for (char** entry = environ; *entry != nullptr; ++entry) inherited.emplace_back(*entry);
    const std::vector<std::string> built = policy::engineEnvironment(inherited, privateFolder);
    clearenv();
    for (const std::string& entry : built) {
        const auto equals = entry.find('=');
        setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
}

// The engine's helper processes are this process's children; waits a bounded time for them to
// end after the context is gone, letting GLib reap them.
void waitForHelpers()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const std::string children =
        "/proc/self/task/" + std::to_string(getpid()) + "/children";
    for (;;) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::ifstream file(children);
        std::string pid;
        if (!(file >> pid) || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The engine's form of the proxy, or none when the engine refuses the text. It logs a critical
// assertion then, which the failed start's one line stands for.
WebKitNetworkProxySettings* engineProxySettings(const std::string& url)
{
    const guint quiet = g_log_set_handler(nullptr, G_LOG_LEVEL_CRITICAL,
        [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(url.c_str(), nullptr);
    g_log_remove_handler(nullptr, quiet);
    return settings;
}

struct ProxySettingsFree {
    void operator()(WebKitNetworkProxySettings* settings) const
    {
        webkit_network_proxy_settings_free(settings);
    }
};
using ProxySettings = std::unique_ptr<WebKitNetworkProxySettings, ProxySettingsFree>;

std::string temporaryFolder()
{
    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path(error);
    return error ? std::string("/tmp") : folder.string();
}

gboolean runContextInitialized(gpointer data)
{
    auto* state = static_cast<WebKitBackend::State*>(data);
    if (state->application) {
        if (CefRefPtr<CefBrowserProcessHandler> handler = state->application->GetBrowserProcessHandler())
            handler->OnContextInitialized();
    }
    return G_SOURCE_REMOVE;
}

int moduleMarker = 0;  // its address is the program's module handle

}  // namespace

WebKitBackend::WebKitBackend() : state_(std::make_unique<State>()) {}

WebKitBackend::~WebKitBackend() { state_->removeFolder(); }

bool WebKitBackend::Initialize(const CefMainArgs& args, const CefSettings&, CefRefPtr<CefApp> application)
{
    // The engine's web-process sandbox stays on whatever the settings say: it needs no start-up
    // information, and the page is network content on the sign-in desktop.
    const auto switches = policy::hostSwitches(policy::readSwitches(ArgumentsAfterProgram(args)));
    policy::ProxyChoice proxy;
    if (switches.hasProxy) proxy = policy::proxyChoice(switches.proxy);
    // The policy refuses what it can tell; the engine's own refusal ends the start the same way,
    // since without settings it would go around the proxy. Both come before the start's work:
    // the folder, the environment and the display.
    ProxySettings proxySettings;
    if (proxy.kind == policy::ProxyChoice::Use) proxySettings.reset(engineProxySettings(proxy.url));
    const bool engineRefused = proxy.kind == policy::ProxyChoice::Use && !proxySettings;
    if (proxy.kind == policy::ProxyChoice::Unusable || engineRefused) {
        // Going around the configured proxy would be worse than not starting.
        state_->fail(policy::kExitBadProxy, "the proxy server cannot be used");
        return false;
    }

    // From here on a folder of the run may exist: a signal is noted rather than ending the
    // process with the folder left behind, until the loop's handlers take over below.
    noteEndSignalsFromNowOn();
    const std::string temporary = temporaryFolder();
    removeStalePrivateFolders(temporary);
    const auto folder = makePrivateFolder(temporary);
    if (!folder) {
        state_->fail(policy::kExitStartFailed, "cannot make the private folder");
        return false;
    }
    state_->privateFolder = *folder;
    replaceEnvironment(*folder);

    if (!gtk_init_check(nullptr, nullptr)) {
        state_->fail(policy::kExitStartFailed, "cannot open the display");
        return false;
    }

    state_->dataManager = webkit_website_data_manager_new_ephemeral();
    webkit_website_data_manager_set_tls_errors_policy(state_->dataManager,
        switches.ignoreCertificateErrors ? WEBKIT_TLS_ERRORS_POLICY_IGNORE : WEBKIT_TLS_ERRORS_POLICY_FAIL);
    if (proxySettings) {
        webkit_website_data_manager_set_network_proxy_settings(
            state_->dataManager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxySettings.get());
    }
    state_->engine.context = webkit_web_context_new_with_website_data_manager(state_->dataManager);
    webkit_web_context_set_sandbox_enabled(state_->engine.context, TRUE);
    g_signal_connect(state_->engine.context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);

    for (const int number : kEndSignals)
        state_->signalSources.push_back(g_unix_signal_add(number, onSignal, state_.get()));
    // Every signal from now on is the loop's; one that came before ends the run before it shows
    // anything.
    if (endSignalNoted()) state_->quitRequested = true;
    state_->application = application;
    return true;
}

void WebKitBackend::RunMessageLoop()
{
    if (state_->quitRequested) return;
    g_idle_add_full(G_PRIORITY_HIGH, runContextInitialized, state_.get(), nullptr);
    state_->running = true;
    gtk_main();
    state_->running = false;
}

void WebKitBackend::QuitMessageLoop() { state_->QuitLoop(); }

void WebKitBackend::Shutdown()
{
    for (const auto& window : state_->windows) window->release();
    for (const auto& view : state_->views) view->release();
    for (const auto& browser : state_->browsers) {
        // Released first, so that the window's end reaches none of its handlers.
        GtkWidget* window = reinterpret_cast<GtkWidget*>(browser->GetWindowHandle());
        browser->release();
        if (window != nullptr) gtk_widget_destroy(window);
    }
    state_->windows.clear();
    state_->views.clear();
    state_->browsers.clear();
    state_->application = nullptr;
    state_->releaseEngine();
    waitForHelpers();
    state_->removeFolder();
    state_->releaseSignals();
}

int WebKitBackend::ExitCode() { return state_->exitCode; }

bool WebKitBackend::CreateBrowser(const CefWindowInfo& windowInfo, CefRefPtr<CefClient> client,
    const CefString& url, const CefBrowserSettings& settings)
{
    if (state_->engine.context == nullptr) return false;
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, windowInfo.window_name.c_str());
    const bool defaultSize = windowInfo.bounds.width == CW_USEDEFAULT || windowInfo.bounds.height == CW_USEDEFAULT;
    gtk_window_set_default_size(window,
        defaultSize ? policy::kNativeDefaultSize.width : windowInfo.bounds.width,
        defaultSize ? policy::kNativeDefaultSize.height : windowInfo.bounds.height);
    CefRefPtr<WkBrowser> browser(new WkBrowser(state_->engine, client, settings, windowInfo.runtime_style));
    browser->attach(window, nullptr);
    state_->browsers.push_back(browser);
    applyNativeStates(window, windowInfo.style, windowInfo.ex_style);
    browser->start(url);
    return true;
}

CefRefPtr<CefBrowserView> WebKitBackend::CreateBrowserView(CefRefPtr<CefClient> client,
    const CefString& url, const CefBrowserSettings& settings, CefRefPtr<CefBrowserViewDelegate> delegate)
{
    if (state_->engine.context == nullptr) return nullptr;
    CefRefPtr<WkBrowserView> view(new WkBrowserView(state_->engine, client, url, settings, delegate));
    state_->views.push_back(view);
    return view.get();
}

CefRefPtr<CefBrowserView> WebKitBackend::BrowserViewForBrowser(CefRefPtr<CefBrowser> browser)
{
    for (const auto& view : state_->views) {
        CefRefPtr<CefBrowser> held = view->GetBrowser();
        if (held && held->IsSame(browser)) return view.get();
    }
    return nullptr;
}

CefRefPtr<CefWindow> WebKitBackend::CreateTopLevelWindow(CefRefPtr<CefWindowDelegate> delegate)
{
    if (state_->engine.context == nullptr) return nullptr;
    State* state = state_.get();
    CefRefPtr<WkWindow> window(new WkWindow(state_->engine, delegate,
        [state](CefRefPtr<WkBrowser> browser) { state->browsers.push_back(browser); }));
    state_->windows.push_back(window);
    const CefSize size = delegate ? delegate->GetPreferredSize(window.get()) : CefSize(800, 600);
    gtk_window_set_default_size(window->gtkWindow(), size.width, size.height);
    GdkScreen* screen = gtk_window_get_screen(window->gtkWindow());
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const policy::Point origin = policy::centredOrigin(
        {gdk_screen_get_width(screen), gdk_screen_get_height(screen)}, {size.width, size.height});
    G_GNUC_END_IGNORE_DEPRECATIONS
    gtk_window_move(window->gtkWindow(), origin.x, origin.y);
    if (delegate) delegate->OnWindowCreated(window.get());
    return window.get();
}

HMODULE WebKitBackend::GetModuleHandle(LPCWSTR moduleName)
{
    return moduleName == nullptr ? static_cast<HMODULE>(&moduleMarker) : nullptr;
}

HICON WebKitBackend::LoadIcon(HINSTANCE instance, LPCWSTR iconName)
{
    if (instance != static_cast<HINSTANCE>(&moduleMarker) || !IS_INTRESOURCE(iconName)) return nullptr;
    const IconImage* image =
        FindIconImage(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(iconName)));
    return image != nullptr ? reinterpret_cast<HICON>(const_cast<IconImage*>(image)) : nullptr;
}

LRESULT WebKitBackend::SendMessage(HWND window, UINT message, WPARAM, LPARAM lParam)
{
    if (message != WM_SETICON || !state_->knownWindow(window) || lParam == 0) return 0;
    const auto* image = reinterpret_cast<const IconImage*>(lParam);
    if (FindIconImage(image->id) != image) return 0;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image->rgba, GDK_COLORSPACE_RGB, TRUE, 8,
        image->width, image->height, image->width * 4, nullptr, nullptr);
    state_->icons.push_back(pixbuf);
    gtk_window_set_icon(reinterpret_cast<GtkWindow*>(window), pixbuf);
    return 0;
}

BOOL WebKitBackend::SetWindowText(HWND window, LPCWSTR text)
{
    if (!state_->knownWindow(window)) return FALSE;
    gtk_window_set_title(reinterpret_cast<GtkWindow*>(window), Utf16ToUtf8(text).c_str());
    return TRUE;
}

}  // namespace qvcef::webkit
