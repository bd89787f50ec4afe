// Test helpers for code that waits on the machine's steady clock (runtime/steady_wait.h): the
// tests hold the clock still and advance it themselves, so no delay passes in real time.
//
// Real time goes by only while a test gives other threads a moment to react to what it did: a
// check that something does happen returns as soon as it has; a check that something does not
// happen waits REACTION_TIME, a few poll intervals of the waits under test.
//
// Header only: a test program that includes it links qvruntime.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "platform/sim/machine.h"
#include "runtime/log.h"
#include "runtime/steady_wait.h"

namespace qvtest {

inline constexpr std::int64_t SECOND = 1'000'000'000;

// Long enough for a thread under test to notice a change of the clock or a pushed item.
inline constexpr std::chrono::milliseconds REACTION_TIME = 5 * nc::STEADY_WAIT_POLL_INTERVAL;

// Bound on waits for something that must happen; only a failing test reaches it.
inline constexpr std::chrono::seconds MUST_HAPPEN_WITHIN{30};

// Polls `done` until it holds or `within` has passed in real time; returns what it gave last.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds within = MUST_HAPPEN_WITHIN)
{
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

template <typename T>
bool isReady(const std::future<T>& future)
{
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Checks that `waitForWork` waits for work that the test holds: runs it on another thread, sees
// that it has not returned after REACTION_TIME, then calls `releaseWork`. True when it had not
// returned early and `workReturned()` held when it did return.
inline bool returnsOnlyAfterTheWork(const std::function<void()>& waitForWork,
                                    const std::function<void()>& releaseWork,
                                    const std::function<bool()>& workReturned)
{
    std::latch waiting(1);
    auto waiter = std::async(std::launch::async, [&] {
        waiting.count_down();
        waitForWork();
        return workReturned();
    });
    waiting.wait();
    const bool returnedEarly = eventually([&] { return isReady(waiter); }, REACTION_TIME);
    releaseWork();
    const bool returnedAfterTheWork = waiter.get();
    return !returnedEarly && returnedAfterTheWork;
}

// The machine's steady clock in nanoseconds.
inline std::int64_t steadyNow() { return nc::SteadyClock::now().time_since_epoch().count(); }

// Advances the held steady clock by `step` nanoseconds at a time, giving the threads under test
// REACTION_TIME after each step, until `done` holds. After the last step nothing is left to wait
// for but the work itself, which may take longer than REACTION_TIME on a busy machine (a worker's
// whole pass, say), so it gets MUST_HAPPEN_WITHIN. Returns false when `done` still does not hold.
inline bool advanceSteadyClockUntil(const std::function<bool()>& done, std::int64_t step,
                                    int steps)
{
    for (int i = 0; i < steps; ++i) {
        if (done()) return true;
        qvsim::advanceSteadyClock(step);
        const bool last = i + 1 == steps;
        if (eventually(done, last ? std::chrono::milliseconds(MUST_HAPPEN_WITHIN) : REACTION_TIME))
            return true;
    }
    return done();
}

// Holds the steady clock still for the test and logs at every level.
class HeldSteadyClockTest : public ::testing::Test {
protected:
    static constexpr std::int64_t START = 1000 * SECOND;

    void SetUp() override
    {
        qvsim::reset();
        qvsim::setSteadyClock(START);
        savedLevel_ = nc::logging::exchangeLevel(nc::logging::XTRCE);
        // The test thread's log preamble is not part of what the tests read.
        nc::logging::threadLogState().firstLine = false;
    }
    void TearDown() override
    {
        nc::logging::exchangeLevel(savedLevel_);
        qvsim::reset();
    }

private:
    int savedLevel_ = nc::logging::DEBUG;
};

}  // namespace qvtest
