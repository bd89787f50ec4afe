// The signals that end a run (SIGTERM, SIGINT, SIGHUP) while it starts. From before the private
// folder is made until the main loop's own handlers take them over, one that arrives is noted
// instead of ending the process at once, which would leave the folder behind; the run then ends
// as after a signal, with the folder removed.
#pragma once

#include <signal.h>

namespace qvcef::webkit {

inline constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Installs the noting handler for the end signals. The handler only stores that one came.
void noteEndSignalsFromNowOn();
// Whether one of them came since. Asked once the main loop's handlers have replaced the noting
// one, so that every signal is either noted or the loop's.
bool endSignalNoted();

}  // namespace qvcef::webkit
