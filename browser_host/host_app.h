// HostApp: the application object; creates the handler and the one browser once the engine is up.
#pragma once

#include "browser_host/cef/cef_app.h"

class HostApp : public CefApp, public CefBrowserProcessHandler {
public:
    HostApp() = default;

    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
    void OnContextInitialized() override;
    CefRefPtr<CefClient> GetDefaultClient() override;
};
