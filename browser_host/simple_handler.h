// HostHandler: the one client of the program's browser. It locks the browser down to showing the
// start page's site, keeps the window's title and icon, shows an error page in the Alloy style and
// quits the message loop when the last browser has closed.
#pragma once

#include <list>
#include <optional>
#include <string>
#include <vector>

#include "browser_host/cef/cef_client.h"
#include "browser_host/policy/navigation.h"

class HostHandler : public CefClient,
                    public CefDisplayHandler,
                    public CefLifeSpanHandler,
                    public CefContextMenuHandler,
                    public CefRequestHandler,
                    public CefCommandHandler,
                    public CefDialogHandler,
                    public CefDownloadHandler,
                    public CefLoadHandler {
public:
    // startPage is the address the browser opens (already checked to be http, https or
    // about:blank); navigations stay on its origin.
    HostHandler(bool is_alloy_style, const std::string& startPage);
    ~HostHandler() override;

    static HostHandler* GetInstance();

    CefRefPtr<CefCommandHandler> GetCommandHandler() override { return this; }
    CefRefPtr<CefContextMenuHandler> GetContextMenuHandler() override { return this; }
    CefRefPtr<CefDialogHandler> GetDialogHandler() override { return this; }
    CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
    CefRefPtr<CefDownloadHandler> GetDownloadHandler() override { return this; }
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }

    void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) override;

    bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
        const CefString& target_url, const CefString& target_frame_name,
        cef_window_open_disposition_t target_disposition, bool user_gesture) override;
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
    bool DoClose(CefRefPtr<CefBrowser> browser) override;
    void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;

    void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
        CefRefPtr<CefMenuModel> model) override;
    bool OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
        int command_id, int event_flags) override;

    bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
        CefRefPtr<CefRequest> request, bool user_gesture, bool is_redirect) override;

    bool OnChromeCommand(CefRefPtr<CefBrowser> browser, int command_id,
        cef_window_open_disposition_t disposition) override;

    bool OnFileDialog(CefRefPtr<CefBrowser> browser, cef_file_dialog_mode_t mode,
        const CefString& title, const CefString& default_file_path,
        const std::vector<CefString>& accept_filters,
        CefRefPtr<CefFileDialogCallback> callback) override;

    bool CanDownload(CefRefPtr<CefBrowser> browser, const CefString& url,
        const CefString& request_method) override;

    void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
        cef_errorcode_t errorCode, const CefString& errorText, const CefString& failedUrl) override;

    static std::string MakeDataUri(const std::string& data, const std::string& mime_type);
    static void SetWindowIcon(CefRefPtr<CefBrowser> browser);
    static void SetNativeWindowTitle(CefRefPtr<CefBrowser> browser, const CefString& title);

    bool IsClosing() const { return is_closing_; }

private:
    const bool is_alloy_style_;
    std::list<CefRefPtr<CefBrowser>> browser_list_;
    bool is_closing_ = false;
    // The origin navigations keep to: the start page's as the engine reports its first
    // navigation (its form of the host may differ from the command line's); none when the window
    // opened on about:blank.
    std::optional<qvcef::policy::Origin> start_origin_;
    bool awaiting_start_page_;
    // Addresses the handler itself asked a frame to load (its error pages), let through once.
    std::vector<std::string> own_loads_;
};
