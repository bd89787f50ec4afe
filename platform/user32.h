// The parts of "user32" the module uses: GetSystemMetrics, answered by libqvplatform.so from the
// simulated machine's session (platform/sim/sessions.h), and the thread timers and thread message
// queue (platform/sim/message_queues.h). The stand-in has no windows: timers and messages belong
// to threads.
#pragma once

#include "platform/windows_types.h"

// Non-zero in a Remote Desktop session.
constexpr int SM_REMOTESESSION = 0x1000;

using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

struct POINT {
    LONG x;
    LONG y;
};

// One message of a thread's queue, in the Windows x64 layout.
struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
    DWORD lPrivate;
};
using PMSG = MSG*;
using LPMSG = MSG*;
static_assert(sizeof(MSG) == 48 && offsetof(MSG, message) == 8 && offsetof(MSG, wParam) == 16 &&
              offsetof(MSG, lParam) == 24 && offsetof(MSG, time) == 32 && offsetof(MSG, pt) == 36 &&
              offsetof(MSG, lPrivate) == 44);

constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

// The bounds SetTimer keeps a period within, in milliseconds.
constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

// Called by DispatchMessageW for the WM_TIMER of a timer made with one: the window (none here),
// WM_TIMER, the timer's id and the uptime in milliseconds.
using TIMERPROC = void (*)(HWND window, UINT message, UINT_PTR timerId, DWORD time);

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

extern "C" {

// The system metric `index`. The stand-in knows SM_REMOTESESSION (1 in a remote session, else
// 0); every other index, and a call failed by a test (qvsim::injectFailure), answers 0.
int GetSystemMetrics(int index);

// Thread timers. With no window, SetTimer makes a timer of the calling thread that comes due every
// `elapse` milliseconds of the machine's steady clock (kept within USER_TIMER_MINIMUM and
// USER_TIMER_MAXIMUM) and returns its id, never 0; an `id` naming a live timer of this thread
// replaces that timer's period and procedure and returns the same id, any other `id` is ignored.
// A window (the stand-in has none) fails with ERROR_INVALID_WINDOW_HANDLE; a failed call returns 0.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC procedure);
// Ends a live timer of the calling thread; another id fails with ERROR_INVALID_PARAMETER, a window
// with ERROR_INVALID_WINDOW_HANDLE.
BOOL KillTimer(HWND window, UINT_PTR id);

// Waits for the calling thread's next message within [filterMin, filterMax] (both 0: any; WM_QUIT
// always comes): posted messages first, in the order they were posted, then the WM_TIMER of the
// timer due first (no window, the timer's id in wParam, its procedure in lParam), after which that
// timer is due again one period later. Returns 0 for WM_QUIT, 1 for any other message, -1 on
// failure (no MSG: ERROR_INVALID_PARAMETER; a window other than none or (HWND)-1:
// ERROR_INVALID_WINDOW_HANDLE). A thread waiting here wakes when a message is posted to it or the
// steady clock reaches a timer's due time, also when a test advances a held clock.
BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax);
// The stand-in has no keyboard: no message is translated, and the answer is FALSE.
BOOL TranslateMessage(const MSG* message);
// Calls the procedure of a WM_TIMER whose lParam is the procedure of the calling thread's live
// timer of that id; nothing else has a window procedure here. Returns 0.
LRESULT DispatchMessageW(const MSG* message);
// Posts a message to the queue of the thread `threadId`. A thread has a queue once it called one
// of these functions, until it ends; without one: ERROR_INVALID_THREAD_ID. A queue holds at most
// 10000 posted messages (ERROR_NOT_ENOUGH_QUOTA).
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);

}
