// The handler interfaces a client offers, each operation with the answer the engine takes when
// a client does not override it.
#pragma once

#include <vector>

#include "browser_host/cef/cef_browser.h"

class CefMenuModel : public virtual CefBaseRefCounted {
public:
    virtual bool Clear() = 0;
    virtual size_t GetCount() = 0;
};

class CefFileDialogCallback : public virtual CefBaseRefCounted {
public:
    virtual void Cancel() = 0;
};

class CefCommandHandler : public virtual CefBaseRefCounted {
public:
    // True: the command is handled (and the engine does nothing more).
    virtual bool OnChromeCommand(CefRefPtr<CefBrowser>, int /*command_id*/,
        cef_window_open_disposition_t)
    {
        return false;
    }
};

class CefContextMenuHandler : public virtual CefBaseRefCounted {
public:
    // A model left empty shows no menu.
    virtual void OnBeforeContextMenu(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
        CefRefPtr<CefMenuModel>)
    {
    }
    virtual bool OnContextMenuCommand(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
        int /*command_id*/, int /*event_flags*/)
    {
        return false;
    }
};

class CefDialogHandler : public virtual CefBaseRefCounted {
public:
    // True: the handler took the dialog (and answers through the callback); false: the default.
    virtual bool OnFileDialog(CefRefPtr<CefBrowser>, cef_file_dialog_mode_t,
        const CefString& /*title*/, const CefString& /*default_file_path*/,
        const std::vector<CefString>& /*accept_filters*/, CefRefPtr<CefFileDialogCallback>)
    {
        return false;
    }
};

class CefDisplayHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnTitleChange(CefRefPtr<CefBrowser>, const CefString& /*title*/) {}
};

class CefDownloadHandler : public virtual CefBaseRefCounted {
public:
    virtual bool CanDownload(CefRefPtr<CefBrowser>, const CefString& /*url*/,
        const CefString& /*request_method*/)
    {
        return true;
    }
};

class CefLifeSpanHandler : public virtual CefBaseRefCounted {
public:
    // True cancels the popup.
    virtual bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
        const CefString& /*target_url*/, const CefString& /*target_frame_name*/,
        cef_window_open_disposition_t, bool /*user_gesture*/)
    {
        return false;
    }
    virtual void OnAfterCreated(CefRefPtr<CefBrowser>) {}
    // False lets the close proceed: the window is destroyed, then OnBeforeClose.
    virtual bool DoClose(CefRefPtr<CefBrowser>) { return false; }
    virtual void OnBeforeClose(CefRefPtr<CefBrowser>) {}
};

class CefLoadHandler : public virtual CefBaseRefCounted {
public:
    virtual void OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, cef_errorcode_t,
        const CefString& /*errorText*/, const CefString& /*failedUrl*/)
    {
    }
};

class CefRequestHandler : public virtual CefBaseRefCounted {
public:
    // True cancels the navigation before its request is sent.
    virtual bool OnBeforeBrowse(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
        bool /*user_gesture*/, bool /*is_redirect*/)
    {
        return false;
    }
};
