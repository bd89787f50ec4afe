// nc::ConcurrentQueue: timed pops follow the machine's steady clock, items pushed while a consumer
// waits reach it, and producers and consumers share a queue without a race (this program also
// runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/concurrent_queue.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/expect_throws.h"
#include "tests/support/stderr_capture.h"

namespace {

using qvtest::SECOND;

class ConcurrentQueueTest : public qvtest::HeldSteadyClockTest {};

TEST_F(ConcurrentQueueTest, PopWithoutWaitOnAnEmptyQueueTimesOutWithoutALogLine)
{
    for (const std::int64_t seconds : {0, -5}) {
        nc::ConcurrentQueue<int> queue;
        qvtest::StderrCapture capture;
        qvtest::expectThrows<nc::QueueTimeoutException>(
            [&] { queue.pop(seconds); },
            "QueueTimeoutException: Queue still empty after waiting for " +
                std::to_string(seconds) + " seconds",
            1139);
        EXPECT_EQ(capture.text(), "");
    }
}

// The clock never moves by itself here: a pop that waited in real time would not end.
TEST_F(ConcurrentQueueTest, TimedPopTimesOutWhenTheSteadyClockReachesTheDeadline)
{
    for (const std::int64_t seconds : {2, 3600}) {
        SCOPED_TRACE(seconds);
        nc::ConcurrentQueue<std::string> queue;
        qvtest::StderrCapture capture;
        struct Outcome {
            std::int64_t waited = 0;
            std::string message;
            std::int32_t code = 0;
        };
        // The clock moves only once the waiter has read it: a waiter that starts late on a busy
        // machine would otherwise count from a later time than the steps below allow for.
        std::latch started(1);
        auto waiter = std::async(std::launch::async, [&] {
            Outcome outcome;
            const std::int64_t start = qvtest::steadyNow();
            started.count_down();
            try {
                queue.pop(seconds);
            } catch (const nc::QueueTimeoutException& e) {
                outcome.message = e.what();
                outcome.code = e.getCode();
            }
            outcome.waited = qvtest::steadyNow() - start;
            return outcome;
        });
        started.wait();
        const auto finished = [&] { return qvtest::isReady(waiter); };
        // Steps go on well past the time-out: the pop may begin its wait a few steps late.
        const bool timedOut = qvtest::advanceSteadyClockUntil(finished, seconds * SECOND / 4, 40);
        if (!timedOut) queue.push("still waiting");  // lets the failing test end
        ASSERT_TRUE(timedOut);

        const Outcome outcome = waiter.get();
        EXPECT_GE(outcome.waited, seconds * SECOND);
        EXPECT_EQ(outcome.message, "QueueTimeoutException: Queue still empty after waiting for " +
                                       std::to_string(seconds) + " seconds");
        EXPECT_EQ(outcome.code, 1139);
        EXPECT_EQ(capture.text(), "");
    }
}

TEST_F(ConcurrentQueueTest, AnItemPushedWhileAConsumerWaitsReachesIt)
{
    using Queue = nc::ConcurrentQueue<std::string>;
    const auto popLongest = [](Queue& q) {
        return q.pop(std::numeric_limits<std::int64_t>::max());
    };
    const struct {
        const char* name;
        std::string (*pop)(Queue&);
        std::int64_t clock;         // the steady clock's reading when the consumer starts
        std::int64_t advanceFirst;  // steady time that passes before the push
    } cases[] = {
        {"timed, 2 seconds", [](Queue& q) { return q.pop(2); }, START, 2 * SECOND - 1},
        // Seconds far past the clock's range: the deadline stops at the largest time.
        {"timed, longest", popLongest, START, 3600 * SECOND},
        {"timed, longest, clock below 0", popLongest, -10 * START, 3600 * SECOND},
        {"blocking", [](Queue& q) { return q.pop(); }, START, 3600 * SECOND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvsim::setSteadyClock(c.clock);
        Queue queue;
        auto consumer = std::async(std::launch::async, c.pop, std::ref(queue));
        const auto finished = [&] { return qvtest::isReady(consumer); };
        qvsim::advanceSteadyClock(c.advanceFirst);
        EXPECT_FALSE(qvtest::eventually(finished, qvtest::REACTION_TIME));
        queue.push("answer");
        EXPECT_EQ(consumer.get(), "answer");
        EXPECT_TRUE(queue.empty());
    }
}

TEST_F(ConcurrentQueueTest, ItemsLeaveInTheOrderTheyCame)
{
    nc::ConcurrentQueue<std::string> queue;
    EXPECT_TRUE(queue.empty());
    for (const char* item : {"first", "", "third"}) queue.push(item);
    EXPECT_FALSE(queue.empty());
    EXPECT_EQ(queue.pop(0), "first");
    EXPECT_EQ(queue.pop(), "");
    EXPECT_EQ(queue.pop(1), "third");
    EXPECT_TRUE(queue.empty());
}

// Several producers and consumers on one queue: every item arrives exactly once, and each
// consumer sees the items of one producer in the order they were pushed.
TEST_F(ConcurrentQueueTest, ProducersAndConsumersShareTheQueue)
{
    constexpr int producers = 4;
    constexpr int itemsEach = 250;
    constexpr int consumers = 2;
    constexpr int itemsPerConsumer = producers * itemsEach / consumers;
    nc::ConcurrentQueue<int> queue;

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&queue, p] {
            for (int i = 0; i < itemsEach; ++i) queue.push(p * itemsEach + i);
        });
    std::vector<std::vector<int>> received(consumers);
    for (int c = 0; c < consumers; ++c)
        threads.emplace_back([&, c] {
            // One consumer waits without limit, the other with a limit the held clock never
            // reaches.
            for (int i = 0; i < itemsPerConsumer; ++i)
                received[c].push_back(c == 0 ? queue.pop() : queue.pop(3600));
        });
    std::thread watcher([&queue] {
        for (int i = 0; i < 500; ++i) (void)queue.empty();
    });
    for (auto& t : threads) t.join();
    watcher.join();

    std::map<int, int> seen;
    for (const auto& items : received) {
        std::vector<int> lastOfProducer(producers, -1);
        for (const int item : items) {
            ++seen[item];
            const int producer = item / itemsEach;
            EXPECT_GT(item, lastOfProducer[producer]);
            lastOfProducer[producer] = item;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(producers * itemsEach));
    for (const auto& [item, count] : seen) EXPECT_EQ(count, 1) << item;
    EXPECT_TRUE(queue.empty());
}

}  // namespace
