// qvcef: the browser that shows the identity server's password-reset page on the sign-in screen.
//
//   qvcef --url=<address> [--proxy-server=<proxy>] [--ignore-certificate-errors]
//         [--use-native] [--use-alloy-style] [--initial-show-state=minimized|maximized]
//
// Exit code 0 when the window was closed; 1 when the engine cannot start; 2 for a proxy it cannot
// use. It writes no log.
#include "browser_host/cef/webkit/webkit_backend.h"
#include "browser_host/run_host.h"

int main(int argc, char* argv[])
{
    qvcef::webkit::WebKitBackend backend;
    qvcef::BackendScope installed(backend);
    return RunHost(argc, argv);
}
