// The program's exit codes.
#pragma once

namespace qvcef::policy {

constexpr int kExitClosed = 0;        // the window was closed (user, page or signal)
constexpr int kExitHelperProcess = 0; // started with a process-type switch
constexpr int kExitStartFailed = 1;   // no display, GTK or the private folder failing
constexpr int kExitBadProxy = 2;      // a proxy text the engine cannot use

}  // namespace qvcef::policy
