// nc::AsyncTask: its states, a second start refused, what join logs, and dropping a task that
// still runs. Slow tasks are held by a latch. This program also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_task.h"
#include "runtime/exceptions.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/expect_throws.h"
#include "tests/support/stderr_capture.h"

namespace {

// Follows an nc::AsyncTask through status(), which reads 0 with nothing to join, 1 while the
// function runs and 2 once it has ended, until join or an assignment brings it back to 0. Where a
// function must stay unfinished, it blocks on a latch that the test opens, so no state depends on
// timing. Atomics carry back what the task's thread saw, and StderrCapture with errorLines turns
// the log into texts to compare.
class AsyncTaskTest : public qvtest::HeldSteadyClockTest {};

// The texts of the ERROR lines in `log`, without the indentation of the scope tracer.
std::vector<std::string> errorLines(const std::string& log)
{
    std::vector<std::string> errors;
    for (const auto& line : qvtest::logLines(log))
        if (line.level == "ERROR")
            errors.push_back(line.text.substr(line.text.find_first_not_of(' ')));
    return errors;
}

TEST_F(AsyncTaskTest, LifecycleAndASecondStartRefused)
{
    // Opened before the first start, so the later check for no ERROR line covers the refused
    // starts as well as the join.
    qvtest::StderrCapture capture;
    nc::AsyncTask task;
    EXPECT_EQ(task.status(), 0);

    // The function holds these locals by reference, and they die before the task, which is
    // declared earlier. The join must therefore be reached, so the checks before it are non-fatal
    // EXPECTs.
    std::latch release(1);
    std::atomic<bool> firstFinished{false};
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> ranOnTheCaller{false};
    task.start([&] {
        ranOnTheCaller = std::this_thread::get_id() == caller;
        release.wait();
        firstFinished = true;
    });
    EXPECT_EQ(task.status(), 1);

    // Checked again after the join: a refused function must be dropped, not kept to run later.
    std::atomic<bool> secondRan{false};
    qvtest::expectThrows<nc::AsyncTaskException>(
        [&] { task.start([&] { secondRan = true; }); },
        "AsyncTaskException: Task already executed", 1024);
    EXPECT_EQ(task.status(), 1);
    EXPECT_FALSE(firstFinished);

    release.count_down();
    // Polled, because the status turns 2 only some time after the latch opens. The flag is set
    // before the function returns, so 2 implies it.
    EXPECT_TRUE(qvtest::eventually([&] { return task.status() == 2; }));
    EXPECT_TRUE(firstFinished);
    // Finished but not joined: still refused.
    EXPECT_THROW(task.start([] {}), nc::AsyncTaskException);

    task.join();
    EXPECT_EQ(task.status(), 0);
    EXPECT_FALSE(ranOnTheCaller);
    EXPECT_FALSE(secondRan);
    EXPECT_EQ(errorLines(capture.text()), std::vector<std::string>{});

    // Joined, the object takes a new task.
    std::atomic<bool> thirdRan{false};
    task.start([&] { thirdRan = true; });
    task.join();
    EXPECT_TRUE(thirdRan);
    EXPECT_EQ(task.status(), 0);
}

TEST_F(AsyncTaskTest, JoinLogsWhatTheTaskThrewAsOneErrorLine)
{
    // An nc::Exception is logged with its code in brackets, so (1326, "m") gives "(1326) m". The
    // thrown int has no text to give and ends in the unknown case.
    const struct {
        std::function<void()> body;
        const char* error;  // nullptr: no ERROR line
    } cases[] = {
        {[] { throw nc::Exception(1326, "m"); }, "Async task, Exception caught: (1326) m"},
        {[] { throw std::runtime_error("disk full"); },
         "Async task, std::exception caught: disk full"},
        {[] { throw 7; }, "Async task, Unknown exception caught"},
        {[] {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error ? c.error : "no exception");
        nc::AsyncTask task;
        task.start(c.body);
        // Opened after start, so a line that the task's thread had already written would be
        // missed: the error is expected from join itself.
        qvtest::StderrCapture capture;
        EXPECT_NO_THROW(task.join());
        EXPECT_EQ(task.status(), 0);

        const std::string log = capture.text();
        EXPECT_EQ(errorLines(log), c.error ? std::vector<std::string>{c.error}
                                           : std::vector<std::string>{});
        const auto lines = qvtest::logLineTexts(log);
        // Join's own trace line must be there in each case, which also shows that an empty error
        // list does not come from an empty capture.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "> nc::AsyncTask::join()"), lines.end());
    }
}

TEST_F(AsyncTaskTest, JoinWithoutATaskReturnsAtOnce)
{
    nc::AsyncTask task;
    qvtest::StderrCapture capture;
    task.join();
    EXPECT_EQ(task.status(), 0);
    EXPECT_EQ(errorLines(capture.text()), std::vector<std::string>{});
}

// Dropping a task that still runs waits until its function has returned and drops what it threw
// without a log line.
TEST_F(AsyncTaskTest, DroppingARunningTaskWaitsForItSilently)
{
    const struct {
        const char* how;
        void (*drop)(std::unique_ptr<nc::AsyncTask>&);
    } cases[] = {
        {"assigning an empty task",
         [](std::unique_ptr<nc::AsyncTask>& t) { *t = nc::AsyncTask(); }},
        {"destroying it", [](std::unique_ptr<nc::AsyncTask>& t) { t.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        qvtest::StderrCapture capture;
        // Declared before the task, so that the latch and the flag outlive the thread that uses
        // them.
        std::latch release(1);
        std::atomic<bool> returned{false};
        auto task = std::make_unique<nc::AsyncTask>();
        task->start([&] {
            release.wait();
            returned = true;
            throw std::runtime_error("late failure");
        });

        EXPECT_TRUE(qvtest::returnsOnlyAfterTheWork([&] { c.drop(task); },
                                                    [&] { release.count_down(); },
                                                    [&] { return returned.load(); }));
        // After reset() the pointer is null, so only the assignment case still has an object to
        // ask.
        if (task) {
            EXPECT_EQ(task->status(), 0);
        }
        EXPECT_EQ(errorLines(capture.text()), std::vector<std::string>{});
    }
}

}  // namespace
