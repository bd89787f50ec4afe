/*
 * Runs the browser from start to shutdown and returns the process's exit code.
 */
#include "browser_host/run_host.h"

#include "browser_host/cef/cef_app.h"
#include "browser_host/host_app.h"

int RunHost(int argc, char* argv[])
{
    CefMainArgs main_args(argc, argv);
    const int exit_code = CefExecuteProcess(main_args, nullptr, nullptr);
    // Negative means this is the browser process; a helper process has already finished its work
    // here.
    if (exit_code >= 0) return exit_code;

    CefSettings settings;
    settings.no_sandbox = true;
    CefRefPtr<HostApp> app(new HostApp);

    if (!CefInitialize(main_args, settings, app.get(), nullptr)) return CefGetExitCode();

    CefRunMessageLoop();
    CefShutdown();
    return 0;
}
