// Thread timers and thread message queues: SetTimer, KillTimer, GetMessageW, TranslateMessage,
// DispatchMessageW and PostThreadMessageW (platform/user32.h), with their test controls
// (platform/sim/message_queues.h). Timers come due on the machine's steady clock; a thread waiting
// for a message is woken by a post, by the clock's listener when a test changes the clock, or by
// the real time its next timer needs while the clock runs.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "platform/kernel32.h"
#include "platform/sim/machine_state.h"
#include "platform/sim/message_queues.h"
#include "platform/user32.h"

namespace {

using qvsim::MessageCall;

// The most messages one queue holds, as on Windows.
constexpr std::size_t kPostedLimit = 10000;
// A waiter reads the clock again at least this often, however far its next timer is.
constexpr std::chrono::seconds kLongestWait{1};

// A repeating timer. `due` is an absolute time that GetMessageW moves forward each time it hands
// out the timer's message.
struct Timer {
    std::int64_t periodNs = 0;
    std::int64_t due = 0;  // on the steady clock, nanoseconds
    TIMERPROC procedure = nullptr;
};

struct Posted {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// What one thread has pending, plus the two fields that let a test see it block in GetMessageW.
struct Queue {
    std::deque<Posted> posted;
    std::map<UINT_PTR, Timer> timers;  // by id
    bool waiting = false;
    // Counts GetMessageW calls that had to wait, not the times they woke up; it only grows while
    // the queue lives.
    std::size_t waitsBegun = 0;
};

struct Queues {
    std::mutex mutex;  // guards everything below
    // Shared by threads waiting for messages and tests waiting for those threads. Notifying just
    // one waiter could wake the wrong one, so every change uses notify_all.
    std::condition_variable changed;
    std::map<DWORD, Queue> byThread;  // nodes stay put while their thread lives
    // One counter for all threads. It starts at 1 because SetTimer returns 0 for failure.
    UINT_PTR nextTimerId = 1;
    std::vector<MessageCall> calls;
};

// Never destroyed: threads that end after the static objects still take their queues out.
Queues& queues()
{
    static Queues* state = new Queues;
    return *state;
}

// A reset ends every timer and message; queues stay with their threads.
const qvsim::detail::ResetHook resetQueues([] {
    Queues& q = queues();
    {
        std::lock_guard lock(q.mutex);
        for (auto& [thread, queue] : q.byThread) {
            queue.posted.clear();
            queue.timers.clear();
        }
        // nextTimerId and the waitsBegun counts are kept, so a reset neither hands out old timer
        // ids again nor restarts the wait counts.
        q.calls.clear();
    }
    // A thread blocked on a timer that is now gone must work out its wait again.
    q.changed.notify_all();
});

// Waiters read the clock again after every change a test makes.
const qvsim::detail::SteadyClockListener wakeWaiters([] {
    Queues& q = queues();
    { std::lock_guard lock(q.mutex); }  // a waiter between its reading and its wait is now waiting
    q.changed.notify_all();
});

// The calling thread's queue lives from its first call until the thread ends.
struct QueueOwner {
    // Set before the constructor body runs, which uses it as the key.
    DWORD thread = GetCurrentThreadId();
    QueueOwner()
    {
        Queues& q = queues();
        std::lock_guard lock(q.mutex);
        q.byThread.try_emplace(thread);
    }
    ~QueueOwner()
    {
        Queues& q = queues();
        {
            std::lock_guard lock(q.mutex);
            // Drops the thread's remaining messages and timers with its queue; from here on, posts
            // to it fail with ERROR_INVALID_THREAD_ID.
            q.byThread.erase(thread);
        }
        q.changed.notify_all();
    }
    QueueOwner(const QueueOwner&) = delete;
    QueueOwner& operator=(const QueueOwner&) = delete;
};

// Call without the lock held.
DWORD ensureOwnQueue()
{
    // Built on the thread's first call and destroyed when the thread ends. Its constructor locks
    // q.mutex, which is not recursive, so a caller that already held it would lock it twice.
    thread_local QueueOwner owner;
    return owner.thread;
}

// Call with the lock held.
void record(Queues& q, MessageCall call) { q.calls.push_back(std::move(call)); }

// Keeps only whether a window was passed, not the handle. The caller fills in the other fields.
MessageCall callOf(const char* function, DWORD thread, HWND window)
{
    MessageCall call;
    call.function = function;
    call.thread = thread;
    call.window = window != nullptr;
    return call;
}

std::int64_t steadyNow() { return qvsim::detail::machine().steady.now(); }

// WM_QUIT passes every filter, and 0, 0 means no filter. If filterMin is above filterMax, nothing
// but WM_QUIT passes.
bool passes(UINT message, UINT filterMin, UINT filterMax)
{
    if (message == WM_QUIT || (filterMin == 0 && filterMax == 0)) return true;
    return message >= filterMin && message <= filterMax;
}

void fill(MSG* out, UINT message, WPARAM wParam, LPARAM lParam)
{
    *out = MSG{};
    out->hwnd = nullptr;
    out->message = message;
    out->wParam = wParam;
    out->lParam = lParam;
    // Only the low 32 bits of the uptime are kept, so the value wraps after about 49.7 days.
    out->time = static_cast<DWORD>(GetTickCount64());
}

}  // namespace

extern "C" {

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC procedure)
{
    // Also makes sure the queue exists, so that byThread.at below finds it.
    const DWORD thread = ensureOwnQueue();
    Queues& q = queues();
    MessageCall call = callOf("SetTimer", thread, window);
    call.timerId = id;
    call.elapse = elapse;
    UINT_PTR answer = 0;
    if (qvsim::detail::failedByTest("SetTimer")) {
    } else if (window != nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    } else {
        // An `elapse` of 0 becomes 10 ms, or 10,000,000 ns in periodNs.
        const UINT period = std::clamp(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
        Timer timer;
        timer.periodNs = static_cast<std::int64_t>(period) * 1'000'000;
        timer.due = steadyNow() + timer.periodNs;
        timer.procedure = procedure;
        std::lock_guard lock(q.mutex);
        Queue& queue = q.byThread.at(thread);
        // A requested id is used only if it names a live timer of this thread. Asking for 7 when
        // there is no timer 7 returns the next free number instead, so callers must keep the
        // returned id.
        answer = id != 0 && queue.timers.count(id) != 0 ? id : q.nextTimerId++;
        // Replaces the whole timer, so its period starts again from now. No wake-up is needed,
        // since only the calling thread waits for its own timers.
        queue.timers[answer] = timer;
    }
    call.result = static_cast<std::int64_t>(answer);
    {
        // The call is recorded under a second lock, once its result is known, so another thread's
        // call may be recorded in between.
        std::lock_guard lock(q.mutex);
        record(q, std::move(call));
    }
    return answer;
}

BOOL KillTimer(HWND window, UINT_PTR id)
{
    const DWORD thread = ensureOwnQueue();
    Queues& q = queues();
    MessageCall call = callOf("KillTimer", thread, window);
    call.timerId = id;
    BOOL answer = FALSE;
    if (qvsim::detail::failedByTest("KillTimer")) {
    } else if (window != nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    } else {
        std::lock_guard lock(q.mutex);
        // Looks only among the caller's own timers. A WM_TIMER already fetched cannot be withdrawn
        // here, but DispatchMessageW checks that the timer is still live before calling its
        // procedure.
        if (q.byThread.at(thread).timers.erase(id) != 0)
            answer = TRUE;
        else
            SetLastError(ERROR_INVALID_PARAMETER);
    }
    call.result = answer;
    {
        std::lock_guard lock(q.mutex);
        record(q, std::move(call));
    }
    return answer;
}

BOOL GetMessageW(LPMSG message, HWND window, UINT filterMin, UINT filterMax)
{
    const DWORD thread = ensureOwnQueue();
    Queues& q = queues();
    MessageCall call = callOf("GetMessageW", thread, window);
    // Takes the lock itself, so it serves only the early exits before `lock` is acquired.
    const auto finish = [&](BOOL answer) {
        call.result = answer;
        std::lock_guard lock(q.mutex);
        record(q, std::move(call));
        return answer;
    };
    if (qvsim::detail::failedByTest("GetMessageW")) return finish(-1);
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return finish(-1);
    }
    if (window != nullptr && window != reinterpret_cast<HWND>(static_cast<INT_PTR>(-1))) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return finish(-1);
    }

    std::unique_lock lock(q.mutex);
    // Stays valid while the wait releases the mutex: only this thread's own QueueOwner removes the
    // entry, and other insertions do not move it.
    Queue& queue = q.byThread.at(thread);
    bool counted = false;
    // Each wake-up starts the search again, because the notification may have been meant for
    // another thread or a test.
    for (;;) {
        const auto posted = std::find_if(queue.posted.begin(), queue.posted.end(),
                                         [&](const Posted& p) {
                                             return passes(p.message, filterMin, filterMax);
                                         });
        // Posted messages come before due timers, so a thread whose queue never empties gets no
        // WM_TIMER.
        if (posted != queue.posted.end()) {
            fill(message, posted->message, posted->wParam, posted->lParam);
            queue.posted.erase(posted);
            break;
        }
        // The timer due first; of timers due at once, the one made first.
        std::optional<std::pair<UINT_PTR, Timer*>> next;
        // If the filter excludes WM_TIMER, `next` stays empty and the wait below has no time
        // limit.
        if (passes(WM_TIMER, filterMin, filterMax))
            for (auto& [id, timer] : queue.timers)
                if (!next || timer.due < next->second->due) next.emplace(id, &timer);
        const std::int64_t now = steadyNow();
        if (next && next->second->due <= now) {
            fill(message, WM_TIMER, next->first,
                 reinterpret_cast<LPARAM>(next->second->procedure));
            // Counted from now and not from the old due time, so missed periods merge into one
            // message. A 10 ms timer due at 10 and fetched at 35 fires once and is next due at 45.
            next->second->due = now + next->second->periodNs;
            call.timerId = next->first;
            break;
        }
        // Set under the lock that the wait releases, so a test that sees it true knows the thread
        // has found nothing to fetch.
        queue.waiting = true;
        if (!counted) {
            // Told once per call, so that waiting threads do not keep waking each other.
            ++queue.waitsBegun;
            counted = true;
            q.changed.notify_all();
        }
        // Without a value there is no real time to wait for, and the thread sleeps until it is
        // notified.
        const std::optional<std::int64_t> realNs =
            next ? qvsim::detail::machine().steady.realTimeUntil(next->second->due)
                 : std::nullopt;
        if (realNs)
            q.changed.wait_for(lock, std::min<std::chrono::nanoseconds>(
                                         std::chrono::nanoseconds(*realNs), kLongestWait));
        else
            q.changed.wait(lock);
        // The wait has taken the mutex again before this line, so the change is guarded like the
        // rest.
        queue.waiting = false;
    }
    call.message = message->message;
    call.result = message->message == WM_QUIT ? 0 : 1;
    // Recorded directly because `lock` is still held; `finish` would lock the mutex a second time.
    record(q, std::move(call));
    return message->message == WM_QUIT ? 0 : 1;
}

// Only records the call, and accepts a null message.
BOOL TranslateMessage(const MSG* message)
{
    const DWORD thread = ensureOwnQueue();
    MessageCall call = callOf("TranslateMessage", thread, nullptr);
    if (message != nullptr) {
        call.window = message->hwnd != nullptr;
        call.message = message->message;
    }
    Queues& q = queues();
    std::lock_guard lock(q.mutex);
    record(q, std::move(call));
    return FALSE;
}

LRESULT DispatchMessageW(const MSG* message)
{
    const DWORD thread = ensureOwnQueue();
    MessageCall call = callOf("DispatchMessageW", thread, nullptr);
    TIMERPROC procedure = nullptr;
    Queues& q = queues();
    {
        std::lock_guard lock(q.mutex);
        if (message != nullptr) {
            call.window = message->hwnd != nullptr;
            call.message = message->message;
            if (message->message == WM_TIMER && message->hwnd == nullptr) {
                call.timerId = message->wParam;
                const auto& timers = q.byThread.at(thread).timers;
                const auto timer = timers.find(message->wParam);
                // Calls the procedure only if the timer is still live and its procedure matches
                // lParam. A timer ended or given another procedure since the fetch is skipped, and
                // so is a posted WM_TIMER with some other lParam.
                if (timer != timers.end() && timer->second.procedure != nullptr &&
                    reinterpret_cast<LPARAM>(timer->second.procedure) == message->lParam)
                    procedure = timer->second.procedure;
            }
        }
        // Recorded before the procedure runs, so calls made by the procedure come later in the
        // list.
        record(q, std::move(call));
    }
    // Runs without the lock, since a procedure may itself call SetTimer, KillTimer or
    // PostThreadMessageW, which take it.
    if (procedure != nullptr)
        procedure(nullptr, WM_TIMER, message->wParam, static_cast<DWORD>(GetTickCount64()));
    return 0;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    const DWORD thread = ensureOwnQueue();
    Queues& q = queues();
    MessageCall call = callOf("PostThreadMessageW", thread, nullptr);
    call.message = message;
    call.target = threadId;
    BOOL answer = FALSE;
    if (!qvsim::detail::failedByTest("PostThreadMessageW")) {
        std::lock_guard lock(q.mutex);
        // The receiver must have called one of these functions before the post; posting does not
        // create a queue for it.
        const auto target = q.byThread.find(threadId);
        if (target == q.byThread.end()) {
            SetLastError(ERROR_INVALID_THREAD_ID);
        } else if (target->second.posted.size() >= kPostedLimit) {
            // The 10,000th pending message is accepted and the next one refused. Timers do not
            // count towards the limit.
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        } else {
            target->second.posted.push_back({message, wParam, lParam});
            answer = TRUE;
        }
    }
    {
        // The message is already in the queue when the lock is taken again, so a receiver that was
        // awake may record its GetMessageW before this post.
        std::lock_guard lock(q.mutex);
        call.result = answer;
        record(q, std::move(call));
    }
    if (answer) q.changed.notify_all();
    return answer;
}

}  // extern "C"

namespace qvsim {

// Returns a copy made under the lock, in the order the calls were recorded.
std::vector<MessageCall> messageCalls()
{
    Queues& q = queues();
    std::lock_guard lock(q.mutex);
    return q.calls;
}

// Counts timers across all threads that still have a queue; those of ended threads went with it.
std::size_t liveTimers()
{
    Queues& q = queues();
    std::lock_guard lock(q.mutex);
    std::size_t count = 0;
    for (const auto& [thread, queue] : q.byThread) count += queue.timers.size();
    return count;
}

bool waitUntilWaitingForMessage(std::uint32_t threadId, std::size_t waits,
                                std::chrono::milliseconds timeout)
{
    Queues& q = queues();
    std::unique_lock lock(q.mutex);
    // `waits` is compared with the total since the queue was made, not since this call: after
    // three waits, pass 4 to catch the next one. A thread without a queue yet counts as not
    // waiting, and a timeout returns false.
    return q.changed.wait_for(lock, timeout, [&] {
        const auto queue = q.byThread.find(threadId);
        return queue != q.byThread.end() && queue->second.waiting &&
               queue->second.waitsBegun >= waits;
    });
}

}  // namespace qvsim
