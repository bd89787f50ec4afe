#include "browser_host/cef/webkit/webkit_objects.h"

#include <strings.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "browser_host/cef/webkit/engine_errors.h"
#include "browser_host/policy/error_page.h"
#include "browser_host/policy/navigation.h"
#include "browser_host/policy/window_layout.h"

namespace qvcef::webkit {
namespace {

class WkRequest : public CefRequest {
public:
    explicit WkRequest(std::string url) : url_(std::move(url)) {}
    CefString GetURL() override { return url_; }

private:
    std::string url_;
};

class WkMenuModel : public CefMenuModel {
public:
    explicit WkMenuModel(WebKitContextMenu* menu) : menu_(menu) {}
    bool Clear() override
    {
        webkit_context_menu_remove_all(menu_);
        return true;
    }
    size_t GetCount() override { return webkit_context_menu_get_n_items(menu_); }

private:
    WebKitContextMenu* menu_;  // lives for the signal's emission, as does this model's use
};

class WkFileDialogCallback : public CefFileDialogCallback {
public:
    explicit WkFileDialogCallback(WebKitFileChooserRequest* request)
        : request_(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)))
    {
    }
    ~WkFileDialogCallback() override { g_object_unref(request_); }
    void Cancel() override
    {
        if (!answered_) webkit_file_chooser_request_cancel(request_);
        answered_ = true;
    }

private:
    WebKitFileChooserRequest* request_;
    bool answered_ = false;
};

// The line of the engine-style page shown when the page's process ended.
constexpr const char kWebProcessEndedText[] = "The page's process ended";
// The engine's own words for a load it will not make to a blocked port.
constexpr const char kRestrictedAddressText[] = "Not allowed to use restricted network port";

WkBrowser* browserOf(gpointer data) { return static_cast<WkBrowser*>(data); }

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
    WebKitPolicyDecisionType type, gpointer data)
{
    return browserOf(data)->decidePolicy(decision, type);
}

// The engine asks for a new view for a popup: none is made.
GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
    gpointer data)
{
    return browserOf(data)->contextMenu(menu);
}

gboolean onFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data)
{
    return browserOf(data)->fileChooser(request);
}

gboolean onPrint(WebKitWebView*, WebKitPrintOperation*, gpointer data)
{
    return browserOf(data)->chromeCommand(CEF_COMMAND_PRINT);
}

gboolean onEnterFullscreen(WebKitWebView*, gpointer data)
{
    return browserOf(data)->chromeCommand(CEF_COMMAND_FULLSCREEN);
}

// No prompt on the sign-in screen: notifications, location, camera and microphone are refused.
gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
{
    webkit_permission_request_deny(request);
    return TRUE;
}

// Drops: only text the page itself drags (a selection or text it offers) may end on it. A file,
// an address or text from another program's window would reach the page without the user's
// choosing it there: a file input filled without a dialog, a navigation, typed text. The page's
// own drag may offer an address too (a link, an image, or one it wrote into the drag itself),
// and a file: address among them fills a file input as a file chooser would: such a drag is
// refused whole, so nothing but text is ever dropped.
bool carriesOnlyText(GdkDragContext* context)
{
    // What the engine's drags offer besides the text forms: the same text as markup, its
    // smart-paste marker, and the page's own data types (strings only).
    static const GdkAtom kTextCompanions[] = {gdk_atom_intern_static_string("text/html"),
        gdk_atom_intern_static_string("application/vnd.webkitgtk.smartpaste"),
        gdk_atom_intern_static_string("org.webkitgtk.WebKit.custom-pasteboard-data")};
    for (GList* target = gdk_drag_context_list_targets(context); target != nullptr; target = target->next) {
        GdkAtom atom = GDK_POINTER_TO_ATOM(target->data);
        if (gtk_targets_include_text(&atom, 1)) continue;
        if (std::find(std::begin(kTextCompanions), std::end(kTextCompanions), atom) == std::end(kTextCompanions))
            return false;
    }
    return true;
}

// Decided at the drag's first event over the view and kept on its context: the source's widget
// is known only while the source lives, and a drag the engine has seen must reach it whole, its
// leave included.
bool refusedDrag(GtkWidget* view, GdkDragContext* context)
{
    static const char kDecision[] = "qvcef-drag-refused";
    enum : int { kLetThrough = 1, kRefused = 2 };
    if (const gpointer decided = g_object_get_data(G_OBJECT(context), kDecision))
        return GPOINTER_TO_INT(decided) == kRefused;
    const bool refused = gtk_drag_get_source_widget(context) != view || !carriesOnlyText(context);
    g_object_set_data(G_OBJECT(context), kDecision, GINT_TO_POINTER(refused ? kRefused : kLetThrough));
    return refused;
}

gboolean onDragMotion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer)
{
    if (!refusedDrag(view, context)) return FALSE;
    gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
    return TRUE;  // the engine never sees it
}

gboolean onDragDrop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer)
{
    if (!refusedDrag(view, context)) return FALSE;
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
}

void onDragDataReceived(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData*,
    guint, guint, gpointer)
{
    if (refusedDrag(view, context)) g_signal_stop_emission_by_name(view, "drag-data-received");
}

void onDragLeave(GtkWidget* view, GdkDragContext* context, guint, gpointer)
{
    if (refusedDrag(view, context)) g_signal_stop_emission_by_name(view, "drag-leave");
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data)
{
    return browserOf(data)->loadFailed(uri, error);
}

// Not handled here: the failure goes on to load-failed, which reports it with these flags.
gboolean onTlsFailed(WebKitWebView*, gchar*, GTlsCertificate*, GTlsCertificateFlags flags,
    gpointer data)
{
    browserOf(data)->tlsFailed(flags);
    return FALSE;
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    browserOf(data)->webProcessEnded(reason);
}

void onTitle(GObject*, GParamSpec*, gpointer data) { browserOf(data)->titleChanged(); }

// The address matters too: a page without a title is shown by its address.
void onAddress(GObject*, GParamSpec*, gpointer data) { browserOf(data)->addressChanged(); }

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    browserOf(data)->loadChanged(event);
}

void onClose(WebKitWebView*, gpointer data) { browserOf(data)->closeRequested(); }

gboolean onNativeDelete(GtkWidget*, GdkEvent*, gpointer data)
{
    browserOf(data)->requestClose();
    return TRUE;  // the window goes once the page agreed
}

gboolean onViewsDelete(GtkWidget*, GdkEvent*, gpointer data)
{
    return static_cast<WkWindow*>(data)->canClose() ? FALSE : TRUE;
}

void onViewsDestroy(GtkWidget*, gpointer data) { static_cast<WkWindow*>(data)->destroyed(); }

bool isAttachment(WebKitURIResponse* response)
{
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (headers == nullptr) return false;
    const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
    return disposition != nullptr && strncasecmp(disposition, "attachment", 10) == 0;
}

void applyStates(GtkWindow* window, const policy::WindowStates& states)
{
    gtk_window_set_keep_above(window, states.keepAbove);
    if (states.iconify) gtk_window_iconify(window);
    if (states.maximize) gtk_window_maximize(window);
    if (states.show) gtk_widget_show_all(GTK_WIDGET(window));
}

}  // namespace

WkBrowser::WkBrowser(Engine& engine, CefRefPtr<CefClient> client,
    const CefBrowserSettings& settings, cef_runtime_style_t style)
    : engine_(engine), client_(client),
      style_(style == CEF_RUNTIME_STYLE_ALLOY ? CEF_RUNTIME_STYLE_ALLOY : CEF_RUNTIME_STYLE_CHROME)
{
    const bool storage = settings.local_storage != STATE_DISABLED;
    WebKitSettings* webSettings = webkit_settings_new();
    g_object_set(webSettings, "enable-html5-local-storage", storage, "enable-html5-database",
        storage, "enable-developer-extras", FALSE, nullptr);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", engine.context,
        "settings", webSettings, nullptr));
    g_object_unref(webSettings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(onFileChooser), this);
    g_signal_connect(view_, "print", G_CALLBACK(onPrint), this);
    g_signal_connect(view_, "enter-fullscreen", G_CALLBACK(onEnterFullscreen), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(onPermissionRequest), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(onTlsFailed), this);
    g_signal_connect(view_, "notify::title", G_CALLBACK(onTitle), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(onAddress), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "close", G_CALLBACK(onClose), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    // Before the engine's own handlers, which would take the drop.
    g_signal_connect(view_, "drag-motion", G_CALLBACK(onDragMotion), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(onDragDrop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(onDragDataReceived), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(onDragLeave), this);
}

void WkBrowser::attach(GtkWindow* window, CefRefPtr<WkWindow> viewsWindow)
{
    window_ = window;
    viewsWindow_ = viewsWindow;
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
    if (!viewsWindow) g_signal_connect(window, "delete-event", G_CALLBACK(onNativeDelete), this);
}

void WkBrowser::start(const std::string& url)
{
    if (client_) {
        if (CefRefPtr<CefLifeSpanHandler> handler = client_->GetLifeSpanHandler())
            handler->OnAfterCreated(this);
    }
    if (view_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
}

void WkBrowser::requestClose() { TryCloseBrowser(); }

void WkBrowser::release()
{
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
    view_ = nullptr;
    window_ = nullptr;
    client_ = nullptr;
    viewsWindow_ = nullptr;
}

bool WkBrowser::IsSame(CefRefPtr<CefBrowser> that) { return that.get() == static_cast<CefBrowser*>(this); }

cef_window_handle_t WkBrowser::GetWindowHandle() { return reinterpret_cast<HWND>(window_); }

bool WkBrowser::TryCloseBrowser()
{
    if (closed_ || view_ == nullptr) return true;
    // The page's unload handlers run; the view's close signal then closes the browser.
    webkit_web_view_try_close(view_);
    return false;
}

CefString WkBrowser::GetURL()
{
    const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
    return uri != nullptr ? uri : "";
}

void WkBrowser::LoadURL(const CefString& url)
{
    if (view_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
}

gboolean WkBrowser::decidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type)
{
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
        return decideNavigation(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        return decideNewWindow(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        return decideResponse(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    }
    return FALSE;
}

gboolean WkBrowser::decideNavigation(WebKitNavigationPolicyDecision* decision)
{
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    CefRefPtr<CefRequestHandler> handler = client_ ? client_->GetRequestHandler() : nullptr;
    if (!handler) return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    CefRefPtr<CefRequest> request(new WkRequest(uri != nullptr ? uri : ""));
    const bool cancel = handler->OnBeforeBrowse(this, this, request,
        webkit_navigation_action_is_user_gesture(action), webkit_navigation_action_is_redirect(action));
    if (!cancel) {
        // Before the first page commits no frame exists: the first address let through is the
        // start page's, in the engine's form.
        if (firstAllowedUrl_.empty() && uri != nullptr) firstAllowedUrl_ = uri;
        if (uri != nullptr && policy::webOrigin(uri))
            asked_.web = uri;
        else
            asked_.other = true;
        return FALSE;
    }
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
}

gboolean WkBrowser::decideNewWindow(WebKitNavigationPolicyDecision* decision)
{
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    if (CefRefPtr<CefLifeSpanHandler> handler = client_ ? client_->GetLifeSpanHandler() : nullptr) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const char* name = webkit_navigation_action_get_frame_name(action);
        handler->OnBeforePopup(this, this, uri != nullptr ? uri : "", name != nullptr ? name : "",
            CEF_WOD_NEW_FOREGROUND_TAB, webkit_navigation_action_is_user_gesture(action));
    }
    // The engine cannot give a popup a view of the layer's, so none is ever made.
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
}

gboolean WkBrowser::decideResponse(WebKitResponsePolicyDecision* decision)
{
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
    const bool download = isAttachment(response) ||
        !webkit_response_policy_decision_is_mime_type_supported(decision);
    if (!download) return FALSE;
    CefRefPtr<CefDownloadHandler> handler = client_ ? client_->GetDownloadHandler() : nullptr;
    WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
    const char* uri = webkit_uri_response_get_uri(response);
    const char* method = webkit_uri_request_get_http_method(request);
    if (handler && !handler->CanDownload(this, uri != nullptr ? uri : "", method != nullptr ? method : "GET")) {
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
        return TRUE;
    }
    webkit_policy_decision_download(WEBKIT_POLICY_DECISION(decision));
    return TRUE;
}

gboolean WkBrowser::contextMenu(WebKitContextMenu* menu)
{
    CefRefPtr<CefContextMenuHandler> handler = client_ ? client_->GetContextMenuHandler() : nullptr;
    if (!handler) return FALSE;
    CefRefPtr<CefMenuModel> model(new WkMenuModel(menu));
    handler->OnBeforeContextMenu(this, this, model);
    return model->GetCount() == 0 ? TRUE : FALSE;
}

gboolean WkBrowser::fileChooser(WebKitFileChooserRequest* request)
{
    CefRefPtr<CefDialogHandler> handler = client_ ? client_->GetDialogHandler() : nullptr;
    if (!handler) return FALSE;
    const cef_file_dialog_mode_t mode = webkit_file_chooser_request_get_select_multiple(request)
        ? FILE_DIALOG_OPEN_MULTIPLE
        : FILE_DIALOG_OPEN;
    return handler->OnFileDialog(this, mode, "", "", {}, new WkFileDialogCallback(request)) ? TRUE
                                                                                             : FALSE;
}

gboolean WkBrowser::chromeCommand(int command)
{
    CefRefPtr<CefCommandHandler> handler = client_ ? client_->GetCommandHandler() : nullptr;
    return handler && handler->OnChromeCommand(this, command, CEF_WOD_CURRENT_TAB) ? TRUE : FALSE;
}

gboolean WkBrowser::loadFailed(const char* uri, GError* error)
{
    const std::optional<unsigned> tlsFlags = std::exchange(tlsFlags_, std::nullopt);
    const bool pageShown = !committedUrl_.empty();
    const policy::EngineFailure failure = engineFailureOf(error, pageShown);
    const policy::LoadError mapped = loadErrorOf(failure, tlsFlags);
    if (CefRefPtr<CefLoadHandler> handler = client_ ? client_->GetLoadHandler() : nullptr)
        handler->OnLoadError(this, this, mapped.code, mapped.name, uri != nullptr ? uri : "");
    // Alloy style shows the handler's page; Chrome style keeps the engine's own error page, which
    // the engine leaves out for a refused load: with no page shown yet, the window gets it here.
    if (style_ == CEF_RUNTIME_STYLE_ALLOY) return TRUE;
    if (failure == policy::EngineFailure::Refused) {
        showEngineErrorPage(error != nullptr ? error->message : mapped.name.c_str());
        return TRUE;
    }
    return FALSE;
}

void WkBrowser::webProcessEnded(WebKitWebProcessTerminationReason reason)
{
    // The engine ends the page's process itself when a load breaks its rules (a redirect to a
    // file: address among them); the view is left blank. The load is reported as failed, once
    // until a page commits again, so that an error page which failed the same way ends it.
    if (view_ == nullptr || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || processEndReported_) return;
    processEndReported_ = true;
    const policy::LoadError mapped = policy::loadError(policy::EngineFailure::WebProcessEnded);
    if (CefRefPtr<CefLoadHandler> handler = client_ ? client_->GetLoadHandler() : nullptr)
        handler->OnLoadError(this, this, mapped.code, mapped.name, GetURL());
    if (style_ != CEF_RUNTIME_STYLE_ALLOY && view_ != nullptr) showEngineErrorPage(kWebProcessEndedText);
}

void WkBrowser::restrictedLoad(const std::string& url)
{
    // Once until a page commits, so that an error page dropped the same way ends it.
    if (view_ == nullptr || restrictedReported_) return;
    restrictedReported_ = true;
    const policy::LoadError mapped = policy::loadError(policy::EngineFailure::RestrictedAddress);
    if (CefRefPtr<CefLoadHandler> handler = client_ ? client_->GetLoadHandler() : nullptr)
        handler->OnLoadError(this, this, mapped.code, mapped.name, url);
    if (style_ != CEF_RUNTIME_STYLE_ALLOY && view_ != nullptr) showEngineErrorPage(kRestrictedAddressText);
}

void WkBrowser::showEngineErrorPage(const char* text)
{
    // As the engine builds its own: one line in a page without a title. It stands at an address
    // the handler let through (the page shown, else the start page), so the window's title is
    // never a refused address; the engine does not ask the handler about it.
    const std::string& address = !committedUrl_.empty() ? committedUrl_ : firstAllowedUrl_;
    const std::string page = "<html><body>" + policy::htmlEscape(text) + "</body></html>";
    webkit_web_view_load_alternate_html(view_, page.c_str(), address.empty() ? "about:blank" : address.c_str(),
        nullptr);
}

void WkBrowser::titleChanged()
{
    if (view_ == nullptr) return;
    const char* title = webkit_web_view_get_title(view_);
    // A page without a title reports its address; before the first page commits there is none.
    const std::string shown = title != nullptr && *title != '\0' ? std::string(title) : committedUrl_;
    if (shown == shownTitle_) return;
    shownTitle_ = shown;
    if (!viewsWindow_ && style_ == CEF_RUNTIME_STYLE_CHROME && window_ != nullptr)
        gtk_window_set_title(window_, shown.c_str());
    if (CefRefPtr<CefDisplayHandler> handler = client_ ? client_->GetDisplayHandler() : nullptr)
        handler->OnTitleChange(this, shown);
}

void WkBrowser::addressChanged()
{
    // While a load is under way the address is the coming page's (or a redirect's); the load's
    // commit or end brings it. A change outside a load moves within the page shown (a fragment,
    // the history API).
    if (view_ == nullptr || webkit_web_view_is_loading(view_)) return;
    committedUrl_ = GetURL();
    titleChanged();
}

void WkBrowser::loadChanged(WebKitLoadEvent event)
{
    // The load's navigation was asked about before it started; the view's address at its start
    // is still the page shown for a load the page began.
    if (event == WEBKIT_LOAD_STARTED) loadAsked_ = std::exchange(asked_, AskedAddresses());
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
    if (event == WEBKIT_LOAD_COMMITTED) {
        // The engine does not connect to a port it blocks (6000, 25, 1, ...): it commits a blank
        // page in the load's place and reports no failure. That blank page is not shown as one.
        // A blank page the load asked for is shown. Its addresses may hold a frame's: any
        // address but a web one wins, since a blocked load can only be of the start origin, and
        // a start origin the engine blocks never shows a page that has frames.
        const AskedAddresses asked = std::exchange(loadAsked_, AskedAddresses());
        if (GetURL() == "about:blank" && !asked.other && !asked.web.empty()) {
            restrictedLoad(asked.web);
            return;
        }
        processEndReported_ = false;
        restrictedReported_ = false;
    }
    // Committed, or finished (a failed load has put the shown page's address back).
    committedUrl_ = GetURL();
    titleChanged();
}

void WkBrowser::closeRequested()
{
    if (closed_ || closing_) return;
    closing_ = true;
    CefRefPtr<CefLifeSpanHandler> handler = client_ ? client_->GetLifeSpanHandler() : nullptr;
    if (handler && handler->DoClose(this)) {
        closing_ = false;
        return;
    }
    closed_ = true;
    // Keep this browser alive through the handler's calls below.
    CefRefPtr<WkBrowser> self(this);
    GtkWindow* window = window_;
    release();
    if (window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
    if (handler) handler->OnBeforeClose(this);
}

CefRefPtr<WkBrowser> WkBrowserView::addTo(CefRefPtr<WkWindow> window, GtkWindow* gtkWindow)
{
    const cef_runtime_style_t style =
        delegate_ ? delegate_->GetBrowserRuntimeStyle() : CEF_RUNTIME_STYLE_DEFAULT;
    window_ = window;
    browser_ = new WkBrowser(engine_, client_, settings_, style);
    browser_->attach(gtkWindow, window);
    return browser_;
}

void WkBrowserView::release()
{
    if (browser_) browser_->release();
    browser_ = nullptr;
    window_ = nullptr;
    client_ = nullptr;
    delegate_ = nullptr;
}

CefRefPtr<CefWindow> WkBrowserView::GetWindow() { return window_.get(); }

WkWindow::WkWindow(Engine& engine, CefRefPtr<CefWindowDelegate> delegate,
    std::function<void(CefRefPtr<WkBrowser>)> browserMade)
    : engine_(engine), delegate_(delegate), browserMade_(std::move(browserMade)),
      window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)))
{
    g_signal_connect(window_, "delete-event", G_CALLBACK(onViewsDelete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(onViewsDestroy), this);
}

bool WkWindow::canClose() { return !delegate_ || delegate_->CanClose(this); }

void WkWindow::destroyed()
{
    CefRefPtr<WkWindow> self(this);
    window_ = nullptr;
    if (delegate_) delegate_->OnWindowDestroyed(this);
    if (view_) view_->release();
    view_ = nullptr;
    delegate_ = nullptr;
}

void WkWindow::release()
{
    // The view's browser lets go of its web view and of this window while both still exist:
    // destroying the window frees them.
    if (view_) view_->release();
    view_ = nullptr;
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
        window_ = nullptr;
    }
    delegate_ = nullptr;
}

void WkWindow::AddChildView(CefRefPtr<CefView> view)
{
    auto* browserView = dynamic_cast<WkBrowserView*>(view.get());
    if (browserView == nullptr || window_ == nullptr || view_) return;
    view_ = browserView;
    CefRefPtr<WkBrowser> browser = view_->addTo(this, window_);
    if (browserMade_) browserMade_(browser);
    browser->start(view_->url());
}

void WkWindow::SetAlwaysOnTop(bool on_top) { alwaysOnTop_ = on_top; }

void WkWindow::Show()
{
    if (window_ == nullptr) return;
    const cef_show_state_t state = delegate_ ? delegate_->GetInitialShowState(this) : CEF_SHOW_STATE_NORMAL;
    const policy::WindowShowState shown = state == CEF_SHOW_STATE_MINIMIZED ? policy::WindowShowState::Minimized
        : state == CEF_SHOW_STATE_MAXIMIZED                               ? policy::WindowShowState::Maximized
        : state == CEF_SHOW_STATE_HIDDEN                                  ? policy::WindowShowState::Hidden
                                                                          : policy::WindowShowState::Normal;
    applyStates(window_, policy::viewsWindowStates(shown, alwaysOnTop_));
}

void WkWindow::SetTitle(const CefString& title)
{
    if (window_ != nullptr) gtk_window_set_title(window_, title.c_str());
}

void applyNativeStates(GtkWindow* window, unsigned style, unsigned exStyle)
{
    applyStates(window, policy::nativeWindowStates(style, exStyle));
}

}  // namespace qvcef::webkit
