/*
 * Swaps the end signals' default action for a handler that sets a flag, which is never cleared
 * again.
 */
#include "browser_host/cef/webkit/start_signals.h"

#include <csignal>

namespace qvcef::webkit {
namespace {

volatile std::sig_atomic_t g_endSignalNoted = 0;

// Async-signal-safe: one store.
void noteEndSignal(int) { g_endSignalNoted = 1; }

}  // namespace

void noteEndSignalsFromNowOn()
{
    struct sigaction action{};
    action.sa_handler = noteEndSignal;
    sigemptyset(&action.sa_mask);
    // Restartable system calls resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int number : kEndSignals) sigaction(number, &action, nullptr);
}

bool endSignalNoted() { return g_endSignalNoted != 0; }

}  // namespace qvcef::webkit
