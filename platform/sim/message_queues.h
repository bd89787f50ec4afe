// Test controls of the threads' timers and message queues (SetTimer, KillTimer, GetMessageW,
// TranslateMessage, DispatchMessageW and PostThreadMessageW of platform/user32.h): the record of
// every call, the timers still live, and a wait until a thread blocks in GetMessageW, so that a
// test advances a held steady clock only once the thread waits. Failures are injected per function
// by its Windows name with qvsim::injectFailure (platform/sim/machine.h).
//
// qvsim::reset() ends every timer and empties every queue (the calls' record too); a thread's
// queue and timers also end with the thread. Every function is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// One call as it was made.
struct MessageCall {
    std::string function;        // its Windows name
    std::uint32_t thread = 0;    // the caller's thread id (GetCurrentThreadId)
    bool window = false;         // a window handle was passed
    std::uint64_t timerId = 0;   // SetTimer: the id asked; KillTimer: the id; a WM_TIMER's id
    std::uint32_t elapse = 0;    // SetTimer: the period asked, in milliseconds
    std::uint32_t message = 0;   // the message taken, translated, dispatched or posted
    std::uint32_t target = 0;    // PostThreadMessageW: the thread addressed
    std::int64_t result = 0;     // the function's answer (SetTimer: the id returned)
};

std::vector<MessageCall> messageCalls();

// Timers made with SetTimer and not yet ended, of every thread.
std::size_t liveTimers();

// Whether the thread `threadId` waits in GetMessageW now, having begun at least `waits` waits
// there (counted since its queue was made), waiting up to `timeout` of real time for it.
bool waitUntilWaitingForMessage(std::uint32_t threadId, std::size_t waits = 1,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qvsim
