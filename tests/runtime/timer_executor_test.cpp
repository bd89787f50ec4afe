// nc::TimerExecutor: the delay counts from construction on the machine's steady clock, which the
// tests hold and advance; destruction cancels a pending wait promptly and waits for a running
// task; a task that throws is logged on the executor's thread. This program also runs under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/exception.h"
#include "runtime/timer_executor.h"
#include "tests/support/process_resources.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/stderr_capture.h"

namespace {

using qvtest::SECOND;

constexpr const char* NAME = "Winbio facial recognition expiration timer";

// What a task saw when it ran.
class TaskRecord {
public:
    void ran()
    {
        std::lock_guard lock(mutex_);
        ++runs_;
        at_ = qvtest::steadyNow();
        thread_ = std::this_thread::get_id();
    }
    int runs()
    {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    std::int64_t at()
    {
        std::lock_guard lock(mutex_);
        return at_;
    }
    std::thread::id thread()
    {
        std::lock_guard lock(mutex_);
        return thread_;
    }

private:
    std::mutex mutex_;
    int runs_ = 0;
    std::int64_t at_ = 0;
    std::thread::id thread_;
};

class TimerExecutorTest : public qvtest::HeldSteadyClockTest {};

int countLines(const std::string& log, const std::string& text)
{
    int count = 0;
    for (const auto& line : qvtest::logLineTexts(log))
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

TEST_F(TimerExecutorTest, TheTaskRunsOnceWhenTheDelayFromConstructionHasPassed)
{
    const struct {
        const char* name;
        std::int64_t delaySeconds;
        std::int64_t beforeStart;  // steady time between construction and start
        bool runsAtStart;          // the task is due when the executor starts
    } cases[] = {
        {"no delay", 0, 0, true},
        {"started after the expiry", 10, 10 * SECOND, true},
        {"started before the expiry", 10, 6 * SECOND, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::StderrCapture capture;
        TaskRecord record;
        const std::int64_t created = qvtest::steadyNow();
        auto executor =
            std::make_unique<nc::TimerExecutor>(NAME, c.delaySeconds, [&] { record.ran(); });
        qvsim::advanceSteadyClock(c.beforeStart);
        executor->start();

        const auto ran = [&] { return record.runs() > 0; };
        if (c.runsAtStart) {
            ASSERT_TRUE(qvtest::eventually(ran));
        } else {
            // Every step gives the executor time to fire early; it must not.
            ASSERT_TRUE(qvtest::advanceSteadyClockUntil(ran, 2 * SECOND, 10));
            EXPECT_GE(record.at() - created, c.delaySeconds * SECOND);
            // Counted from the start it would only run at 16 s.
            EXPECT_LT(record.at() - created, 16 * SECOND);
        }
        executor.reset();  // returns at once: the loop has run out of work

        EXPECT_EQ(record.runs(), 1);
        EXPECT_NE(record.thread(), std::this_thread::get_id());
        const std::string log = capture.text();
        const std::string launching =
            std::string("Launching background task: TimerExecutor::Impl::_run_context '") + NAME +
            "'";
        const std::string threadEntry =
            std::string("> nc::TimerExecutor::Impl::_run_context::<lambda()>(") + NAME + ")";
        EXPECT_EQ(countLines(log, launching), 1);
        EXPECT_EQ(countLines(log, threadEntry), 1);
        EXPECT_EQ(countLines(log, "Opertation cancelled"), 0);
    }
}

// The held clock never reaches the expiry by itself: a destruction that waited for it would not
// return.
TEST_F(TimerExecutorTest, DestroyedBeforeTheExpiryTheTaskNeverRuns)
{
    const struct {
        const char* name;
        std::int64_t delaySeconds;
        std::int64_t beforeDestruction;
        int level;
        int cancelledLines;
    } cases[] = {
        {"after 2 of 10 seconds", 10, 2 * SECOND, nc::logging::TRACE, 1},
        {"logging below TRACE", 10, 2 * SECOND, nc::logging::DEBUG, 0},
        // Seconds far past the clock's range: the expiry stops at the largest time.
        {"longest delay", std::numeric_limits<std::int64_t>::max(), 3600 * SECOND,
         nc::logging::TRACE, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nc::logging::exchangeLevel(c.level);
        qvtest::StderrCapture capture;
        TaskRecord record;
        auto executor =
            std::make_unique<nc::TimerExecutor>(NAME, c.delaySeconds, [&] { record.ran(); });
        executor->start();
        qvsim::advanceSteadyClock(c.beforeDestruction);
        EXPECT_FALSE(qvtest::eventually([&] { return record.runs() > 0; }, qvtest::REACTION_TIME));
        executor.reset();

        EXPECT_EQ(record.runs(), 0);
        EXPECT_EQ(countLines(capture.text(), "Opertation cancelled"), c.cancelledLines);
    }
}

TEST_F(TimerExecutorTest, DestroyedWhileTheTaskRunsItWaitsForTheTask)
{
    std::latch started(1);
    std::latch release(1);
    std::atomic<bool> returned{false};
    auto executor = std::make_unique<nc::TimerExecutor>(NAME, 0, [&] {
        started.count_down();
        release.wait();
        returned = true;
    });
    executor->start();
    started.wait();

    EXPECT_TRUE(qvtest::returnsOnlyAfterTheWork([&] { executor.reset(); },
                                                [&] { release.count_down(); },
                                                [&] { return returned.load(); }));
}

TEST_F(TimerExecutorTest, NeverStartedItCreatesNoThreadAndRunsNothing)
{
    qvtest::StderrCapture capture;
    TaskRecord record;
    // Threads only: the timer opens its descriptors when it is made.
    const qvtest::ResourceBaseline baseline;
    {
        // Already due, but nothing runs the timer.
        nc::TimerExecutor executor(NAME, 0, [&] { record.ran(); });
        EXPECT_EQ(baseline.newThreads(), "");
    }
    EXPECT_EQ(baseline.newThreads(), "");
    EXPECT_EQ(record.runs(), 0);
    const std::string log = capture.text();
    EXPECT_EQ(countLines(log, "Launching background task"), 0);
    EXPECT_EQ(countLines(log, "Opertation cancelled"), 0);
}

// The thread number of a log line: the field after the level in "MM-DD hh:mm:ss.mmm LEVEL NNN".
std::string threadNumberOf(const std::string& line)
{
    std::istringstream fields(line);
    std::string date, time, level, number;
    fields >> date >> time >> level >> number;
    return number;
}

// The raw lines of `log` that contain `text`.
std::vector<std::string> rawLinesWith(const std::string& log, const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) lines.push_back(line);
    return lines;
}

TEST_F(TimerExecutorTest, AThrowingTaskIsLoggedOnTheExecutorsThread)
{
    const struct {
        std::function<void()> body;
        std::string error;
    } cases[] = {
        {[] { throw nc::Exception(1326, "m"); },
         std::string("TimerExecutor '") + NAME + "' task, Exception caught: (1326) m"},
        {[] { throw std::runtime_error("no listener"); },
         std::string("TimerExecutor '") + NAME + "' task, std::exception caught: no listener"},
        {[] { throw 7; },
         std::string("TimerExecutor '") + NAME + "' task, Unknown exception caught"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        qvtest::StderrCapture capture;
        std::atomic<bool> ran{false};
        {
            nc::TimerExecutor executor(NAME, 0, [&] {
                ran = true;
                c.body();
            });
            executor.start();
            ASSERT_TRUE(qvtest::eventually([&] { return ran.load(); }));
        }  // joins the executor's thread, which has logged by then

        const std::string log = capture.text();
        std::vector<std::string> errors;
        for (const auto& line : qvtest::logLines(log))
            if (line.level == "ERROR") errors.push_back(line.text);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];

        const auto errorLines = rawLinesWith(log, c.error);
        const auto threadLines = rawLinesWith(log, "> nc::TimerExecutor::Impl::_run_context::");
        ASSERT_EQ(errorLines.size(), 1u);
        ASSERT_EQ(threadLines.size(), 1u);
        EXPECT_EQ(threadNumberOf(errorLines[0]), threadNumberOf(threadLines[0]));
    }
}

}  // namespace
