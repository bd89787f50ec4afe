// The window-station facts of "user32" that the module reads: GetSystemMetrics, answered by
// libqvplatform.so from the simulated machine's session (platform/sim/sessions.h).
#pragma once

#include "platform/windows_types.h"

// Non-zero in a Remote Desktop session.
constexpr int SM_REMOTESESSION = 0x1000;

extern "C" {

// The system metric `index`. The stand-in knows SM_REMOTESESSION (1 in a remote session, else
// 0); every other index, and a call failed by a test (qvsim::injectFailure), answers 0.
int GetSystemMetrics(int index);

}
