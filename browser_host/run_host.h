// The whole program over the installed back end; the process's exit code.
#pragma once

// argv as main receives it. 0 after the window was closed or for a helper process; the engine's
// exit code when it cannot start.
int RunHost(int argc, char* argv[]);
