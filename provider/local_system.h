// Whether the process runs as LocalSystem, as LogonUI does.
#pragma once

// True when the process token's user is S-1-5-18; false when it is another user or when any
// step of the check fails.
bool IsRunningAsLocalSystem();
