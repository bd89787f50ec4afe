// Thread timers and thread message queues on the machine's steady clock: timers come due in the
// order of their due times, end with KillTimer or with their thread, posted messages and WM_QUIT,
// timer procedures, injected failures, and a thread waiting in GetMessageW that wakes when a test
// advances the held clock. No real waiting: the clock is held, or runs fast enough to need none.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/message_queues.h"
#include "platform/user32.h"

namespace {

constexpr std::int64_t kMs = 1'000'000;  // nanoseconds of the steady clock

class ThreadMessagesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        qvsim::setSteadyClock(0);
    }
    void TearDown() override { qvsim::reset(); }

    // The next message of the calling thread, with GetMessageW's answer.
    struct Taken {
        BOOL answer = 0;
        MSG message{};
    };
    static Taken take(UINT filterMin = 0, UINT filterMax = 0)
    {
        Taken taken;
        taken.answer = GetMessageW(&taken.message, nullptr, filterMin, filterMax);
        return taken;
    }
};

// A thread that makes its timers in `setup` and then takes its messages until WM_QUIT, keeping
// each one; the test learns from qvsim::waitUntilWaitingForMessage when it waits.
class PumpThread {
public:
    explicit PumpThread(std::function<void()> setup)
    {
        std::promise<DWORD> started;
        std::future<DWORD> id = started.get_future();
        thread_ = std::thread([this, setup = std::move(setup), &started] {
            setup();
            started.set_value(GetCurrentThreadId());
            for (;;) {
                MSG message{};
                const BOOL answer = GetMessageW(&message, nullptr, 0, 0);
                {
                    std::lock_guard lock(mutex_);
                    taken_.push_back(message);
                    answers_.push_back(answer);
                }
                if (answer <= 0) break;
            }
        });
        id_ = id.get();
    }
    ~PumpThread()
    {
        if (thread_.joinable()) quit();
    }

    DWORD id() const { return id_; }
    // Whether the thread waits in GetMessageW for the `waits`-th time.
    bool waiting(std::size_t waits) const { return qvsim::waitUntilWaitingForMessage(id_, waits); }
    // Posts WM_QUIT and joins the thread.
    void quit()
    {
        EXPECT_TRUE(PostThreadMessageW(id_, WM_QUIT, 0, 0));
        thread_.join();
    }
    std::vector<UINT> messages() const
    {
        std::lock_guard lock(mutex_);
        std::vector<UINT> kinds;
        for (const MSG& m : taken_) kinds.push_back(m.message);
        return kinds;
    }
    std::vector<MSG> taken() const
    {
        std::lock_guard lock(mutex_);
        return taken_;
    }

private:
    std::thread thread_;
    DWORD id_ = 0;
    mutable std::mutex mutex_;
    std::vector<MSG> taken_;
    std::vector<BOOL> answers_;
};

TEST_F(ThreadMessagesTest, DueTimersComeInTheOrderOfTheirDueTimesThenOnePeriodLater)
{
    const UINT_PTR slow = SetTimer(nullptr, 0, 300, nullptr);
    const UINT_PTR fast = SetTimer(nullptr, 0, 100, nullptr);
    const UINT_PTR middle = SetTimer(nullptr, 0, 200, nullptr);
    const UINT_PTR fastToo = SetTimer(nullptr, 0, 100, nullptr);  // due with `fast`, made later
    const UINT_PTR clamped = SetTimer(nullptr, 0, 0, nullptr);    // the shortest period, 10 ms
    for (const UINT_PTR id : {slow, fast, middle, fastToo, clamped}) EXPECT_NE(id, 0u);
    EXPECT_EQ(qvsim::liveTimers(), 5u);

    qvsim::advanceSteadyClock(1000 * kMs);
    for (const UINT_PTR expected : {clamped, fast, fastToo, middle, slow}) {
        const Taken t = take();
        EXPECT_EQ(t.answer, 1);
        EXPECT_EQ(t.message.message, WM_TIMER);
        EXPECT_EQ(t.message.hwnd, nullptr);
        EXPECT_EQ(t.message.wParam, expected);
        EXPECT_EQ(t.message.lParam, 0);
    }
    // Each is due one period after it was taken, at 1000 ms: 1010, 1100, 1100, 1200, 1300.
    qvsim::advanceSteadyClock(150 * kMs);
    for (const UINT_PTR expected : {clamped, fast, fastToo}) EXPECT_EQ(take().message.wParam, expected);

    // A live id given again replaces that timer's period and keeps the id; another id is ignored.
    EXPECT_EQ(SetTimer(nullptr, slow, 5, nullptr), slow);
    const UINT_PTR fresh = SetTimer(nullptr, 0xFFFF'FFFF'FFFFull, 5000, nullptr);
    EXPECT_NE(fresh, 0xFFFF'FFFF'FFFFull);
    EXPECT_NE(fresh, 0u);
    EXPECT_EQ(qvsim::liveTimers(), 6u);

    for (const UINT_PTR id : {slow, fast, middle, fastToo, clamped, fresh})
        EXPECT_TRUE(KillTimer(nullptr, id));
    EXPECT_EQ(qvsim::liveTimers(), 0u);
}

TEST_F(ThreadMessagesTest, WaitingThreadWakesOnlyWhenTheHeldClockPassesTheDueTime)
{
    UINT_PTR timer = 0;
    PumpThread pump([&] { timer = SetTimer(nullptr, 0, 100, nullptr); });
    ASSERT_NE(timer, 0u);
    ASSERT_TRUE(pump.waiting(1));

    // At 99 ms the timer is not due: the thread takes the posted message and waits again.
    qvsim::advanceSteadyClock(99 * kMs);
    ASSERT_TRUE(PostThreadMessageW(pump.id(), WM_USER, 1, 2));
    ASSERT_TRUE(pump.waiting(2));
    EXPECT_EQ(pump.messages(), std::vector<UINT>{WM_USER});

    // One more millisecond wakes it with the timer's message.
    qvsim::advanceSteadyClock(1 * kMs);
    ASSERT_TRUE(pump.waiting(3));
    pump.quit();
    const std::vector<MSG> taken = pump.taken();
    ASSERT_EQ(pump.messages(), (std::vector<UINT>{WM_USER, WM_TIMER, WM_QUIT}));
    EXPECT_EQ(taken[0].wParam, 1u);
    EXPECT_EQ(taken[0].lParam, 2);
    EXPECT_EQ(taken[1].wParam, timer);
    EXPECT_EQ(taken[1].hwnd, nullptr);

    // The record shows the thread's SetTimer with no window and its WM_TIMER.
    bool setTimer = false;
    bool timerTaken = false;
    for (const qvsim::MessageCall& call : qvsim::messageCalls()) {
        if (call.thread != pump.id()) continue;
        if (call.function == "SetTimer") {
            setTimer = true;
            EXPECT_FALSE(call.window);
            EXPECT_EQ(call.elapse, 100u);
            EXPECT_EQ(call.result, static_cast<std::int64_t>(timer));
        }
        if (call.function == "GetMessageW" && call.message == WM_TIMER) {
            timerTaken = true;
            EXPECT_EQ(call.timerId, timer);
            EXPECT_EQ(call.result, 1);
        }
    }
    EXPECT_TRUE(setTimer);
    EXPECT_TRUE(timerTaken);
    // The thread ended without KillTimer: its timer ended with it.
    EXPECT_EQ(qvsim::liveTimers(), 0u);
}

TEST_F(ThreadMessagesTest, KillTimerEndsOnlyATimerOfTheCallingThread)
{
    UINT_PTR killed = 0;
    UINT_PTR kept = 0;
    PumpThread pump([&] {
        killed = SetTimer(nullptr, 0, 100, nullptr);
        kept = SetTimer(nullptr, 0, 200, nullptr);
        EXPECT_TRUE(KillTimer(nullptr, killed));
        SetLastError(0);
        EXPECT_FALSE(KillTimer(nullptr, killed));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    });
    ASSERT_TRUE(pump.waiting(1));
    EXPECT_EQ(qvsim::liveTimers(), 1u);

    // Another thread's KillTimer does not reach the pump's timer.
    SetLastError(0);
    EXPECT_FALSE(KillTimer(nullptr, kept));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Past both due times only the kept timer comes.
    qvsim::advanceSteadyClock(250 * kMs);
    ASSERT_TRUE(pump.waiting(2));
    pump.quit();
    EXPECT_EQ(pump.messages(), (std::vector<UINT>{WM_TIMER, WM_QUIT}));
    EXPECT_EQ(pump.taken()[0].wParam, kept);
}

TEST_F(ThreadMessagesTest, PostedMessagesComeFirstInOrderAndWmQuitEndsTheLoopThroughAnyFilter)
{
    const UINT_PTR timer = SetTimer(nullptr, 0, 100, nullptr);
    qvsim::advanceSteadyClock(500 * kMs);  // due, yet after what was posted
    const DWORD self = GetCurrentThreadId();
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER, 7, 8));
    ASSERT_TRUE(PostThreadMessageW(self, WM_USER + 1, 0, 0));
    ASSERT_TRUE(PostThreadMessageW(self, WM_QUIT, 3, 0));

    Taken t = take();
    EXPECT_EQ(t.answer, 1);
    EXPECT_EQ(t.message.message, WM_USER);
    EXPECT_EQ(t.message.wParam, 7u);
    EXPECT_EQ(t.message.lParam, 8);
    // Outside the filter: WM_USER + 1 stays queued, WM_QUIT passes any filter and answers 0.
    t = take(WM_USER, WM_USER);
    EXPECT_EQ(t.answer, 0);
    EXPECT_EQ(t.message.message, WM_QUIT);
    EXPECT_EQ(t.message.wParam, 3u);
    EXPECT_EQ(take().message.message, WM_USER + 1);
    t = take();
    EXPECT_EQ(t.message.message, WM_TIMER);
    EXPECT_EQ(t.message.wParam, timer);
    EXPECT_TRUE(KillTimer(nullptr, timer));
}

void CountingProcedure(HWND window, UINT message, UINT_PTR id, DWORD)
{
    static_cast<void>(window);
    static_cast<void>(message);
    static_cast<void>(id);
}

std::vector<UINT_PTR> procedureCalls;
void RecordingProcedure(HWND window, UINT message, UINT_PTR id, DWORD)
{
    EXPECT_EQ(window, nullptr);
    EXPECT_EQ(message, WM_TIMER);
    procedureCalls.push_back(id);
}

TEST_F(ThreadMessagesTest, DispatchCallsTheProcedureOfTheTimerOnlyAndTranslateChangesNothing)
{
    procedureCalls.clear();
    const UINT_PTR timer = SetTimer(nullptr, 0, 100, RecordingProcedure);
    qvsim::advanceSteadyClock(100 * kMs);
    const Taken t = take();
    ASSERT_EQ(t.message.message, WM_TIMER);
    EXPECT_EQ(t.message.lParam, reinterpret_cast<LPARAM>(&RecordingProcedure));
    EXPECT_FALSE(TranslateMessage(&t.message));
    EXPECT_EQ(DispatchMessageW(&t.message), 0);
    EXPECT_EQ(procedureCalls, std::vector<UINT_PTR>{timer});

    // A message naming another procedure, a posted message and no message call nothing.
    MSG forged = t.message;
    forged.lParam = reinterpret_cast<LPARAM>(&CountingProcedure);
    MSG posted{};
    posted.message = WM_USER;
    for (const MSG* message : {static_cast<const MSG*>(&forged), static_cast<const MSG*>(&posted),
                               static_cast<const MSG*>(nullptr)}) {
        EXPECT_EQ(DispatchMessageW(message), 0);
        EXPECT_FALSE(TranslateMessage(message));
    }
    EXPECT_EQ(procedureCalls.size(), 1u);
    EXPECT_TRUE(KillTimer(nullptr, timer));
}

TEST_F(ThreadMessagesTest, FailuresAndRefusedArgumentsChangeNothing)
{
    auto* window = reinterpret_cast<HWND>(static_cast<INT_PTR>(0x1234));
    struct Case {
        const char* name;
        std::function<std::int64_t()> call;  // the answer
        std::int64_t failed;                 // the answer of a failed call
        DWORD error;
    };
    MSG message{};
    const std::vector<Case> cases = {
        {"SetTimer injected", [] { return static_cast<std::int64_t>(SetTimer(nullptr, 0, 100, nullptr)); },
         0, ERROR_NOT_ENOUGH_MEMORY},
        {"SetTimer with a window",
         [&] { return static_cast<std::int64_t>(SetTimer(window, 1, 100, nullptr)); }, 0,
         ERROR_INVALID_WINDOW_HANDLE},
        {"KillTimer with a window", [&] { return std::int64_t{KillTimer(window, 1)}; }, FALSE,
         ERROR_INVALID_WINDOW_HANDLE},
        {"GetMessageW injected", [&] { return std::int64_t{GetMessageW(&message, nullptr, 0, 0)}; },
         -1, ERROR_NOT_ENOUGH_MEMORY},
        {"GetMessageW without a MSG", [] { return std::int64_t{GetMessageW(nullptr, nullptr, 0, 0)}; },
         -1, ERROR_INVALID_PARAMETER},
        {"GetMessageW with a window",
         [&] { return std::int64_t{GetMessageW(&message, window, 0, 0)}; }, -1,
         ERROR_INVALID_WINDOW_HANDLE},
        {"PostThreadMessageW injected",
         [] { return std::int64_t{PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0)}; },
         FALSE, ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string function = std::string(c.name).substr(0, std::string(c.name).find(' '));
        if (std::string(c.name).ends_with("injected"))
            qvsim::injectFailure(function, ERROR_NOT_ENOUGH_MEMORY);
        SetLastError(0);
        EXPECT_EQ(c.call(), c.failed);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(qvsim::liveTimers(), 0u);
        qvsim::clearFailure(function);
    }
    // The injected failure is recorded as a SetTimer answering 0.
    const auto calls = qvsim::messageCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().function, "SetTimer");
    EXPECT_EQ(calls.front().result, 0);

    // Nothing was posted by the failed post; a thread that has ended has no queue.
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER + 5, 0, 0));
    EXPECT_EQ(take().message.message, WM_USER + 5);
    DWORD ended = 0;
    std::thread([&] {
        ended = GetCurrentThreadId();
        EXPECT_NE(SetTimer(nullptr, 0, 100, nullptr), 0u);
    }).join();
    EXPECT_EQ(qvsim::liveTimers(), 0u) << "a thread's timers end with it";
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageW(ended, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST_F(ThreadMessagesTest, FastRunningClocksBringATimerDueWithoutTheTestMovingThem)
{
    qvsim::useRealSteadyClock();
    qvsim::setMonotonicClockRate(100'000);  // 100 s of the machine in 1 ms of real time
    const ULONGLONG uptimeBefore = GetTickCount64();
    LARGE_INTEGER before{};
    QueryPerformanceCounter(&before);
    const UINT_PTR timer = SetTimer(nullptr, 0, 100'000, nullptr);
    const Taken t = take();
    EXPECT_EQ(t.message.message, WM_TIMER);
    EXPECT_EQ(t.message.wParam, timer);
    LARGE_INTEGER after{};
    QueryPerformanceCounter(&after);
    EXPECT_GE(after.QuadPart - before.QuadPart, 100'000 * kMs);
    EXPECT_GE(GetTickCount64() - uptimeBefore, 99'000u) << "the uptime runs as fast";
    EXPECT_TRUE(KillTimer(nullptr, timer));

    for (const double refused : {0.0, -1.0, 0.0004, 2e6})
        EXPECT_THROW(qvsim::setMonotonicClockRate(refused), std::invalid_argument) << refused;
}

TEST_F(ThreadMessagesTest, ResetEndsEveryTimerAndPostedMessage)
{
    SetTimer(nullptr, 0, 100, nullptr);
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0));
    qvsim::reset();
    EXPECT_EQ(qvsim::liveTimers(), 0u);
    EXPECT_TRUE(qvsim::messageCalls().empty());
    qvsim::setSteadyClock(0);
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_QUIT, 0, 0));
    EXPECT_EQ(take().message.message, WM_QUIT) << "the message posted before the reset is gone";
}

}  // namespace
