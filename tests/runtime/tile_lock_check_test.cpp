// The tile lock check (runtime/tile_lock_check.h): the counted mutex books what the calling thread
// holds, the check fires only while the thread holds a tile lock, the runtime's waits (joins,
// sleeps, waits on the steady clock and on a queue) call it, so does each take of a lock held
// across a wait, and by default a failed check aborts with a message naming the call. The check
// exists only in the builds with QV_LOCK_CHECKS (the sanitizer configurations). This program also
// runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_task.h"
#include "runtime/concurrent_queue.h"
#include "runtime/module_thread.h"
#include "runtime/steady_wait.h"
#include "runtime/tile_lock_check.h"
#include "runtime/timer_executor.h"
#include "tests/runtime/tile_lock_observer.h"

namespace {

#if QV_TILE_LOCK_CHECKS_ENABLED

using Strings = std::vector<std::string>;

// The fixture holds nothing. Its parameter picks the mutex that CountedMutex wraps, so a typed
// test body runs once with std::mutex and once with std::recursive_mutex.
template <typename Mutex>
class CountedMutexTest : public ::testing::Test {};

using Mutexes = ::testing::Types<std::mutex, std::recursive_mutex>;
TYPED_TEST_SUITE(CountedMutexTest, Mutexes);

TYPED_TEST(CountedMutexTest, EveryStandardLockBooksTheHoldAndItsRelease)
{
    nc::CountedMutex<TypeParam> first;
    nc::CountedMutex<TypeParam> second;
    // Starts from zero, so that a hold left booked by an earlier test on this thread shows up here
    // and not as a wrong count further down.
    EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 0);
    {
        const std::lock_guard guard(first);
        EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 1);
    }
    EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 0);
    {
        std::unique_lock lock(first);
        EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 1);
        // The unique_lock gives up its hold and takes it again by try_lock. Its destructor then
        // releases the second hold, so the count goes 1, 0, 1 and back to 0 after the block.
        lock.unlock();
        EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 0);
        ASSERT_TRUE(lock.try_lock());
        EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 1);
    }
    EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 0);
    {
        // With two mutexes scoped_lock goes through std::lock, which may lock, try and back off
        // before it has both. The count of 2 shows that a take undone on the way leaves nothing
        // booked.
        const std::scoped_lock both(first, second);
        EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 2);
    }
    EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 0);
    {
        // Nested, in either order of release.
        std::unique_lock outer(first);
        std::unique_lock inner(second);
        EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 2);
        // The outer lock goes first, against the order of taking. The count must fall from 2 to 1
        // and not depend on which mutex was taken last.
        outer.unlock();
        EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 1);
        inner.unlock();
        EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 0);
    }
}

TYPED_TEST(CountedMutexTest, AHoldOfAnotherThreadDoesNotCountHere)
{
    nc::CountedMutex<TypeParam> mutex;
    // The two latches keep the other thread inside its hold while this thread looks: `held` says
    // the lock is taken, `release` lets it go after the last check.
    std::latch held(1);
    std::latch release(1);
    // Starts at -1, a count no hold can give. The other thread writes it and this one reads it
    // after the join, which orders the two accesses, so a plain int is enough.
    int holdsThere = -1;
    std::thread holder([&] {
        const std::lock_guard guard(mutex);
        holdsThere = nc::tileLockHoldsOnThisThread();
        held.count_down();
        release.wait();
    });
    held.wait();
    EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 0);
    // A try that fails books nothing.
    EXPECT_FALSE(mutex.try_lock());
    EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 0);
    qvtest::TileLockCheckObserver observer;
    nc::checkNoTileLockHeld("HTTP request");
    EXPECT_EQ(observer.failedCalls(), Strings{});
    // Must come before the join: the holder waits on this latch, and joining first would never
    // return.
    release.count_down();
    holder.join();
    EXPECT_EQ(holdsThere, 1);
}

TEST(CountedRecursiveMutexTest, EachNestedHoldCountsUntilItsOwnRelease)
{
    nc::CountedMutex<std::recursive_mutex> mutex;
    mutex.lock();
    mutex.lock();
    // A try by the owner of a recursive mutex succeeds and is one more hold, so two locks and one
    // try make 3.
    ASSERT_TRUE(mutex.try_lock());
    EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 3);
    mutex.unlock();
    EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 2);
    mutex.unlock();
    EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 1);
    // Installed before the first check that fails, because the default handler would abort the
    // program.
    qvtest::TileLockCheckObserver observer;
    nc::checkNoTileLockHeld("LDAP query");
    mutex.unlock();
    EXPECT_EQ(nc::tileLockHoldsOnThisThread(), 0);
    nc::checkNoTileLockHeld("LDAP query");
    // Both checks give the same name, so the number of entries tells the result: one entry for the
    // check at one hold, none for the check at zero.
    EXPECT_EQ(observer.failedCalls(), Strings{"LDAP query"});
}

TEST(TileLockCheckTest, FiresOnlyWhileThisThreadHoldsATileLock)
{
    qvtest::TileLockCheckObserver observer;
    nc::TileMutex<std::recursive_mutex> layout;
    nc::TileMutex<std::mutex> field;

    nc::checkNoTileLockHeld("before");
    {
        const std::lock_guard guard(layout);
        nc::checkNoTileLockHeld("under the layout lock");
        const std::lock_guard inner(field);
        // Two locks are held here, yet the check fails once and adds one entry, not one for each
        // lock.
        nc::checkNoTileLockHeld("under both");
    }
    {
        const std::lock_guard guard(field);
        nc::checkNoTileLockHeld("under a field's guard");
    }
    nc::checkNoTileLockHeld("after");
    EXPECT_EQ(observer.failedCalls(),
              (Strings{"under the layout lock", "under both", "under a field's guard"}));
}

// A call of the runtime that can wait, and the name its check gives.
struct WaitingCall {
    const char* name;
    // The exact text the observer records when the call is made under a tile lock.
    const char* check;
    // Called twice by the test, first without and then with a tile lock, so it has to build its
    // own objects and leave nothing behind.
    std::function<void()> call;
};

std::vector<WaitingCall> waitingCalls()
{
    // Computes the time when the waiting call runs, not when the list is built. The calls capture
    // these helpers by copy because they outlive this function.
    const auto soon = [] { return nc::SteadyClock::now() + std::chrono::milliseconds(1); };
    const auto later = [] { return nc::SteadyClock::now() + std::chrono::hours(1); };
    return {
        {"AsyncTask::join", "thread join",
         [] {
             nc::AsyncTask task;
             task.start([] {});
             task.join();
         }},
        {"dropping a held AsyncTask", "thread join",
         [] {
             nc::AsyncTask task;
             // No join here: the destructor at the end of the lambda does it, and that is where
             // the check is expected.
             task.start([] {});
         }},
        {"joinModuleThread", "thread join",
         [] {
             std::thread thread = nc::startModuleThread([] {});
             nc::joinModuleThread(thread);
         }},
        {"stopping a started TimerExecutor", "thread join",
         [] {
             // The task is due in an hour, so the call ends soon because destruction cancels the
             // pending wait and joins the thread.
             nc::TimerExecutor timer("tile lock check", 3600, [] {});
             timer.start();
         }},
        {"sleepUntil", "sleep", [soon] { nc::sleepUntil(soon()); }},
        // Ready at once: the wait could have blocked all the same.
        {"waitUntil", "wait on the steady clock",
         [later] {
             // A plain std::mutex is not booked, so holding it does not count as a tile lock.
             // Otherwise the round without a tile lock would fail too.
             std::mutex mutex;
             std::condition_variable changed;
             std::unique_lock lock(mutex);
             nc::waitUntil(changed, lock, later(), [] { return true; });
         }},
        {"ConcurrentQueue::pop with a time limit", "wait on the steady clock",
         [] {
             nc::ConcurrentQueue<int> queue;
             queue.push(1);
             queue.pop(1);
         }},
        {"ConcurrentQueue::pop without limit", "wait for a queue",
         [] {
             nc::ConcurrentQueue<int> queue;
             // The item has to be there before the pop, which has no time limit and would wait
             // forever on an empty queue.
             queue.push(1);
             queue.pop();
         }},
    };
}

TEST(TileLockCheckTest, TheRuntimesWaitsCheckAndGoOnWithoutATileLock)
{
    qvtest::TileLockCheckObserver observer;
    nc::TileMutex<std::recursive_mutex> tileLock;
    for (const WaitingCall& waiting : waitingCalls()) {
        SCOPED_TRACE(waiting.name);
        // The record is shared by the whole program, so the entries of the previous call are
        // dropped before this one is judged.
        observer.clear();
        waiting.call();
        EXPECT_EQ(observer.failedCalls(), Strings{});
        {
            const std::lock_guard guard(tileLock);
            waiting.call();
        }
        // Exactly one entry: a call that checked twice, say in an explicit join and again in the
        // destructor after it, would fail here.
        EXPECT_EQ(observer.failedCalls(), Strings{waiting.check});
    }
}

TEST(TileLockCheckTest, WaitsThatCannotBlockDoNotCheck)
{
    qvtest::TileLockCheckObserver observer;
    nc::TileMutex<std::mutex> tileLock;
    // Held to the end of the test, so a check made by one of the calls below would be recorded.
    const std::lock_guard guard(tileLock);

    nc::AsyncTask empty;
    empty.join();
    std::thread notStarted;
    nc::joinModuleThread(notStarted);
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_lock lock(mutex);
    // The deadline has passed by the time it is looked at, so there is nothing to wait for: the
    // false condition is returned at once. With a deadline an hour ahead the same function does
    // check.
    EXPECT_FALSE(nc::waitUntil(changed, lock, nc::SteadyClock::now(), [] { return false; }));
    nc::ConcurrentQueue<int> queue;
    queue.push(1);
    // A limit of zero takes what is there without waiting, unlike the pop with a limit of 1 above.
    EXPECT_EQ(queue.pop(0), 1);
    EXPECT_EQ(observer.failedCalls(), Strings{});
}

// A lock held across a wait is checked at each take, whether or not its holder waits now.
TEST(TileLockCheckTest, TakingALockHeldAcrossAWaitIsACallThatMayWait)
{
    qvtest::TileLockCheckObserver observer;
    nc::WaitingMutex<std::mutex> waiting;
    {
        const std::lock_guard taken(waiting);
    }
    ASSERT_TRUE(waiting.try_lock());
    waiting.unlock();
    EXPECT_EQ(observer.failedCalls(), Strings{});

    nc::TileMutex<std::recursive_mutex> tileLock;
    {
        const std::lock_guard tile(tileLock);
        {
            const std::lock_guard taken(waiting);
        }
        // The try is checked like the lock before it, although it cannot block. The two entries
        // expected below come from these two takes, and the unlocks add none.
        ASSERT_TRUE(waiting.try_lock());
        waiting.unlock();
    }
    EXPECT_EQ(observer.failedCalls(),
              (Strings{"lock held across a wait", "lock held across a wait"}));
}

TEST(TileLockCheckDeathTest, ByDefaultAFailedCheckNamesTheCallAndAborts)
{
    // The statement runs in a child process, so the abort ends that child and the test goes on. No
    // observer is installed, which leaves the default handler in place. The pattern ends with the
    // symbol of this test's body, so renaming the test or its suite means changing the pattern
    // too.
    EXPECT_DEATH(
        {
            nc::TileMutex<std::recursive_mutex> tileLock;
            const std::lock_guard guard(tileLock);
            nc::checkNoTileLockHeld("HTTP request");
        },
        "HTTP request while a tile lock is held.*tile lock 0x[0-9a-f]+ \\(holds: 1\\).*the "
        "waiting call \\(HTTP request\\), below the frames that took the locks above:.*"
        "TileLockCheckDeathTest_ByDefaultAFailedCheckNamesTheCallAndAborts_Test::TestBody");
}

TEST(TileLockCheckTest, TheHandlerGivenBackIsTheOneReplaced)
{
    const auto first = [](const char*) {};
    const auto second = [](const char*) {};
    const nc::TileLockFailureHandler before = nc::setTileLockFailureHandler(first);
    // The unary plus turns the captureless lambda into a plain function pointer, which can be
    // compared with the handler returned.
    EXPECT_EQ(nc::setTileLockFailureHandler(second), +first);
    // Puts back the handler found at the start, so later tests in this program run with it.
    EXPECT_EQ(nc::setTileLockFailureHandler(before), +second);
}

#else

// Keeps one test in the program when the check is compiled out, so the run reports a skip with its
// reason.
TEST(TileLockCheckTest, OnlyInTheBuildsWithTheCheck)
{
    GTEST_SKIP() << "QV_LOCK_CHECKS is off in this build";
}

#endif

}  // namespace
