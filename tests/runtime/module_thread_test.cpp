// Threads of the module: each holds one count of the module's reference counter, and counts as
// running, from before it is created until it has ended, whoever starts it (the thread helper
// itself, AsyncTask, ConcurrentTasks, TimerExecutor), and an exception from its body is logged and
// goes no further; what OpenSSL keeps for the thread is freed before the count goes back. Bodies
// are held by a latch; a thread's start is held by the platform. This program also runs under
// ThreadSanitizer.
#include <openssl/err.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/module_thread.h"
#include "runtime/async_task.h"
#include "runtime/concurrent_tasks.h"
#include "runtime/module_thread.h"
#include "runtime/timer_executor.h"
#include "tests/support/exit_leak_check.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/steady_clock_driver.h"

namespace {

class ModuleThreadTest : public qvtest::HeldSteadyClockTest {
protected:
    static std::int32_t references() { return nc::moduleReferenceCounter().load(); }

    // True once every thread of the module has ended and handed its count back.
    static bool allThreadsEnded()
    {
        return qvtest::eventually(
            [] { return references() == 0 && qvsim::moduleThreadsRunning() == 0; });
    }
};

TEST_F(ModuleThreadTest, AThreadHoldsTheModuleFromItsStartUntilItHasEnded)
{
    ASSERT_EQ(references(), 0);
    std::latch release(1);
    std::thread thread = nc::startModuleThread([&] { release.wait(); });
    EXPECT_EQ(references(), 1);
    EXPECT_TRUE(qvtest::eventually([] { return qvsim::moduleThreadsRunning() == 1; }));

    release.count_down();
    thread.join();
    // Joined means ended: the count is back.
    EXPECT_EQ(references(), 0);
    EXPECT_EQ(qvsim::moduleThreadsRunning(), 0u);
}

// Created and not yet run by the system (held before its first instruction), the thread already
// holds the module and counts as running, so a host sees the module in use.
TEST_F(ModuleThreadTest, AThreadHoldsTheModuleFromItsCreationBeforeItFirstRuns)
{
    ASSERT_EQ(references(), 0);
    qvsim::holdModuleThreadStarts();
    std::latch ran(1);
    std::thread thread = nc::startModuleThread([&] { ran.count_down(); });
    const bool held = qvtest::eventually([] { return qvsim::heldModuleThreadStarts() == 1; });
    const std::int32_t referencesWhileHeld = references();
    const std::size_t runningWhileHeld = qvsim::moduleThreadsRunning();
    const bool ranWhileHeld = ran.try_wait();
    qvsim::releaseModuleThreadStarts();
    thread.join();

    ASSERT_TRUE(held) << "the thread waits before its first instruction";
    EXPECT_FALSE(ranWhileHeld);
    EXPECT_EQ(referencesWhileHeld, 1);
    EXPECT_EQ(runningWhileHeld, 1u);
    EXPECT_TRUE(ran.try_wait());
    EXPECT_EQ(references(), 0);
    EXPECT_EQ(qvsim::moduleThreadsRunning(), 0u);
}

TEST_F(ModuleThreadTest, AnExceptionFromTheBodyIsLoggedAndTheCountHandedBack)
{
    qvtest::StderrCapture capture;
    std::thread thread = nc::startModuleThread([] { throw std::runtime_error("probe failed"); });
    thread.join();
    EXPECT_EQ(references(), 0);
    EXPECT_NE(capture.text().find("Module thread, std::exception caught: probe failed"),
              std::string::npos)
        << capture.text();
}

// Makes OpenSSL's state of the calling thread: its error queue, on the first use of OpenSSL.
void useOpenSsl()
{
    ERR_clear_error();
}

// Holds a thread of the module at its end, after its body and what the body held are gone,
// among the destructors of its thread-local objects, until the test lets it go.
struct ThreadEndHold {
    std::latch* reached;
    std::latch* go;
    ~ThreadEndHold()
    {
        reached->count_down();
        go->wait();
    }
};

// Where the thread's use of OpenSSL happens: in the body, or in the destructor of what the body
// holds (a client, a data store), which runs once the body has returned.
struct OpenSslUse {
    const char* name;
    bool inTheBodysCapture;
};

void PrintTo(const OpenSslUse& use, std::ostream* os)
{
    *os << use.name;
}

class ModuleThreadOpenSslTest : public ModuleThreadTest,
                                public ::testing::WithParamInterface<OpenSslUse> {};

// The host may exit as soon as the thread hands its count back, before the thread has ended:
// OpenSSL's clean-up at exit then runs while the thread still holds its state, and OpenSSL's own
// release at the thread's end no longer comes. The child process plays that exit while the
// thread is held at its end; the leak check follows.
TEST_P(ModuleThreadOpenSslTest, TheThreadsOpenSslStateIsFreedBeforeItsEnd)
{
    if (!qvtest::leakCheckBuilt()) GTEST_SKIP() << "the build has no leak check";
    {
        qvtest::StderrCapture capture;
        ASSERT_FALSE(qvtest::leaksFound()) << "blocks leaked before the thread:\n"
                                           << capture.text();
    }
    const bool inTheBodysCapture = GetParam().inTheBodysCapture;
    EXPECT_EQ(qvtest::inChildProcess([inTheBodysCapture] {
                  std::latch reached(1);
                  std::latch go(1);
                  // The body holds the one reference: its deleter runs on the thread.
                  auto held = std::shared_ptr<void>(nullptr, [inTheBodysCapture](void*) {
                      if (inTheBodysCapture) useOpenSsl();
                  });
                  std::thread thread =
                      nc::startModuleThread([&, held = std::move(held)] {
                          thread_local ThreadEndHold hold{&reached, &go};
                          if (!inTheBodysCapture) useOpenSsl();
                      });
                  reached.wait();
                  OPENSSL_cleanup();
                  go.count_down();
                  thread.join();
                  return qvtest::leaksFound() ? "blocks leaked (the report is above)" : "";
              }),
              "");
}

INSTANTIATE_TEST_SUITE_P(Uses, ModuleThreadOpenSslTest,
                         ::testing::Values(OpenSslUse{"InTheBody", false},
                                           OpenSslUse{"InWhatTheBodyHolds", true}),
                         [](const ::testing::TestParamInfo<OpenSslUse>& info) {
                             return std::string(info.param.name);
                         });

// ConcurrentTasks takes a plain function: it runs the body the test set.
std::function<void()> concurrentBody;
std::string runConcurrentBody(const std::string& argument)
{
    concurrentBody();
    return argument;
}

// Each starter of background work, with a body that waits at the latch.
struct Starter {
    const char* name;
    std::function<std::shared_ptr<void>(std::function<void()>)> start;
};

class StarterTest : public ModuleThreadTest, public ::testing::WithParamInterface<Starter> {};

TEST_P(StarterTest, TheWorkRunsOnAThreadOfTheModule)
{
    ASSERT_EQ(references(), 0);
    std::latch release(1);
    std::latch running(1);
    std::shared_ptr<void> owner = GetParam().start([&] {
        running.count_down();
        release.wait();
    });
    running.wait();
    EXPECT_GE(references(), 1);
    EXPECT_GE(qvsim::moduleThreadsRunning(), 1u);

    release.count_down();
    owner.reset();
    EXPECT_TRUE(allThreadsEnded());
}

INSTANTIATE_TEST_SUITE_P(
    Starters, StarterTest,
    ::testing::Values(
        Starter{"AsyncTask",
                [](std::function<void()> body) {
                    auto task = std::make_shared<nc::AsyncTask>();
                    task->start(std::move(body));
                    return std::shared_ptr<void>(task);
                }},
        Starter{"ConcurrentTasks",
                [](std::function<void()> body) {
                    concurrentBody = std::move(body);
                    auto tasks = std::make_shared<nc::ConcurrentTasks>();
                    tasks->run(runConcurrentBody, "x");
                    return std::shared_ptr<void>(tasks);
                }},
        Starter{"TimerExecutor",
                [](std::function<void()> body) {
                    auto timer = std::make_shared<nc::TimerExecutor>("work", 0, std::move(body));
                    timer->start();
                    return std::shared_ptr<void>(timer);
                }}),
    [](const ::testing::TestParamInfo<Starter>& info) { return std::string(info.param.name); });

}  // namespace
