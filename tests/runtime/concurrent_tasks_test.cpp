// nc::ConcurrentTasks: results first come, first served; an empty or expired wait; a throwing task;
// the owner destroyed while a task still runs (AddressSanitizer and LeakSanitizer check that the
// late result is freed with the queue). This program also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/concurrent_tasks.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/expect_throws.h"
#include "tests/support/stderr_capture.h"

namespace {

// Counts the task threads that have ended. A thread-local object's destructor runs when its
// thread exits, after the thread's body has released what it held (the queue and the counter).
class ThreadEnds {
public:
    // Call at the start of a task.
    void watchThisThread()
    {
        thread_local Watch watch(*this);
        (void)watch;
    }
    bool reached(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, qvtest::MUST_HAPPEN_WITHIN,
                                 [&] { return ended_ >= count; });
    }
    void reset()
    {
        std::lock_guard lock(mutex_);
        ended_ = 0;
    }

private:
    struct Watch {
        explicit Watch(ThreadEnds& ends) : ends_(ends) {}
        ~Watch()
        {
            std::lock_guard lock(ends_.mutex_);
            ++ends_.ended_;
            ends_.changed_.notify_all();
        }
        ThreadEnds& ends_;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    int ended_ = 0;
};

ThreadEnds threadEnds;
// Holds the slow tasks until the test counts it down; a new one for every test.
std::optional<std::latch> slowAnswers;

std::string answerAtOnce(const std::string& name)
{
    threadEnds.watchThisThread();
    return "fast:" + name;
}

std::string answerWhenReleased(const std::string& name)
{
    threadEnds.watchThisThread();
    slowAnswers->wait();
    return "slow:" + name;
}

std::string answerNothing(const std::string&)
{
    threadEnds.watchThisThread();
    return "";
}

class ConcurrentTasksTest : public qvtest::HeldSteadyClockTest {
protected:
    void SetUp() override
    {
        HeldSteadyClockTest::SetUp();
        threadEnds.reset();
        slowAnswers.emplace(1);
    }
    // Every task thread of the test must have ended before the next test begins.
    void expectThreadsEnded(int count) { EXPECT_TRUE(threadEnds.reached(count)); }
};

void expectEmpty(nc::ConcurrentTasks& tasks)
{
    qvtest::expectThrows<nc::ConcurrentTasksEmpty>(
        [&] { tasks.getResult(3600); },
        "ConcurrentTasksEmpty: No more tasks to run and results to get", 1046);
}

TEST_F(ConcurrentTasksTest, NothingStartedIsEmptyAtOnce)
{
    nc::ConcurrentTasks tasks;
    qvtest::StderrCapture capture;
    EXPECT_TRUE(tasks.isDone());
    // The clock is held: a result that waited for the hour would never come.
    expectEmpty(tasks);
    EXPECT_EQ(tasks.tryGetResult(3600), std::nullopt);
    const std::vector<qvtest::LogLine> expected = {
        {"TRACE",
         "Exception: ConcurrentTasksEmpty: No more tasks to run and results to get, error: 1046"},
        {"TRACE",
         "Exception: ConcurrentTasksEmpty: No more tasks to run and results to get, error: 1046"},
    };
    EXPECT_EQ(qvtest::logLines(capture.text()), expected);
}

TEST_F(ConcurrentTasksTest, NoWaitWhileATaskRunsTimesOut)
{
    nc::ConcurrentTasks tasks;
    tasks.run(answerWhenReleased, "alice");
    {
        qvtest::StderrCapture capture;
        qvtest::expectThrows<nc::ConcurrentTasksTimeOut>(
            [&] { tasks.getResult(0); }, "ConcurrentTasksTimeOut: Time out trying to get a result",
            1046);
        EXPECT_EQ(tasks.tryGetResult(0), std::nullopt);
        EXPECT_FALSE(tasks.isDone());
        // Only the tasks' own time-out is logged, not the queue's.
        const qvtest::LogLine timeOut{
            "TRACE",
            "Exception: ConcurrentTasksTimeOut: Time out trying to get a result, error: 1046"};
        EXPECT_EQ(qvtest::logLines(capture.text()),
                  (std::vector<qvtest::LogLine>{timeOut, timeOut}));
    }
    slowAnswers->count_down();
    EXPECT_EQ(tasks.getResult(3600), "slow:alice");
    expectThreadsEnded(1);
    EXPECT_TRUE(tasks.isDone());
}

// A wait with a limit ends when the steady clock reaches it, not in real time.
TEST_F(ConcurrentTasksTest, AWaitTimesOutByTheSteadyClock)
{
    nc::ConcurrentTasks tasks;
    tasks.run(answerWhenReleased, "alice");
    auto waiter = std::async(std::launch::async, [&] { return tasks.tryGetResult(60); });
    const auto finished = [&] { return qvtest::isReady(waiter); };
    // The waiter's clock starts when its thread gets to run, which on a loaded machine can be
    // several steps late: the steps go on well past the 60 seconds.
    EXPECT_TRUE(qvtest::advanceSteadyClockUntil(finished, 20 * qvtest::SECOND, 30));
    slowAnswers->count_down();
    EXPECT_EQ(waiter.get(), std::nullopt);
    expectThreadsEnded(1);
}

TEST_F(ConcurrentTasksTest, TheFirstAnswerComesFirst)
{
    nc::ConcurrentTasks tasks;
    tasks.run(answerWhenReleased, "alice");
    tasks.run(answerAtOnce, "bob");
    EXPECT_EQ(tasks.tryGetResult(1), "fast:bob");
    EXPECT_FALSE(tasks.isDone());

    slowAnswers->count_down();
    EXPECT_EQ(tasks.getResult(1), "slow:alice");
    expectThreadsEnded(2);
    EXPECT_TRUE(tasks.isDone());
    expectEmpty(tasks);
}

TEST_F(ConcurrentTasksTest, AnEmptyAnswerIsAResult)
{
    nc::ConcurrentTasks tasks;
    tasks.run(answerNothing, "alice");
    EXPECT_EQ(tasks.tryGetResult(1), std::optional<std::string>(""));
    expectThreadsEnded(1);
    EXPECT_TRUE(tasks.isDone());
}

// The late task keeps the queue alive through its own reference and frees it when it ends.
TEST_F(ConcurrentTasksTest, TheOwnerMayGoBeforeALateResult)
{
    {
        nc::ConcurrentTasks tasks;
        tasks.run(answerWhenReleased, "alice");
        tasks.run(answerAtOnce, "bob");
        EXPECT_EQ(tasks.getResult(1), "fast:bob");
    }
    slowAnswers->count_down();
    expectThreadsEnded(2);
}

std::string throwStandard(const std::string&)
{
    threadEnds.watchThisThread();
    throw std::runtime_error("directory unreachable");
}

std::string throwProgramError(const std::string&)
{
    threadEnds.watchThisThread();
    throw nc::Exception(1326, "logon failure");
}

std::string throwOther(const std::string&)
{
    threadEnds.watchThisThread();
    throw 42;
}

TEST_F(ConcurrentTasksTest, AThrowingTaskIsLoggedAndAnswersNothing)
{
    const struct {
        nc::ConcurrentTasks::Task task;
        const char* warning;
    } cases[] = {
        {throwStandard, "ConcurrentTasks - std::exception caught on a task: directory unreachable"},
        {throwProgramError, "ConcurrentTasks - std::exception caught on a task: logon failure"},
        {throwOther, "ConcurrentTasks - unhandled exception caught on a task"},
    };
    int started = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        qvtest::StderrCapture capture;
        nc::ConcurrentTasks tasks;
        tasks.run(c.task, "alice");
        expectThreadsEnded(++started);
        EXPECT_TRUE(tasks.isDone());
        expectEmpty(tasks);

        std::vector<std::string> warnings;
        for (const auto& line : qvtest::logLines(capture.text()))
            if (line.level == "WARN") warnings.push_back(line.text);
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
}

// Many tasks end while the owner collects: every answer arrives once, and the running count ends
// at 0 with the queue drained.
TEST_F(ConcurrentTasksTest, ManyTasksAllAnswer)
{
    constexpr int count = 16;
    nc::ConcurrentTasks tasks;
    std::multiset<std::string> expected;
    for (int i = 0; i < count; ++i) {
        tasks.run(answerAtOnce, std::to_string(i));
        expected.insert("fast:" + std::to_string(i));
    }
    std::multiset<std::string> answers;
    for (int i = 0; i < count; ++i) answers.insert(tasks.getResult(3600));
    EXPECT_EQ(answers, expected);
    expectThreadsEnded(count);
    EXPECT_TRUE(tasks.isDone());
}

}  // namespace
