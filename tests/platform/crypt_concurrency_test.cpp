// The chain check's delay on the machine's steady clock, as seen by a caller that gives the check
// 3 seconds on a thread of its own, and chain checks running while the trusted roots change.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/sim/crypt.h"
#include "platform/sim/machine.h"
#include "runtime/steady_wait.h"
#include "tests/platform/crypt_check.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/test_pki.h"

namespace {

using qvtest::SECOND;

const qvtest::TestPki& pki() { return qvtest::TestPki::shared(); }

class CryptDelayTest : public qvtest::HeldSteadyClockTest {
protected:
    void SetUp() override
    {
        HeldSteadyClockTest::SetUp();
        qvsim::setRootCertificates({pki().ca().pem});
    }
    void TearDown() override
    {
        EXPECT_EQ(qvsim::liveCryptObjects(), qvsim::CryptObjects{});
        HeldSteadyClockTest::TearDown();
    }

    // Tests call this before they move the clock, so that the advance meets a check that is
    // already waiting. It expects exactly one waiting check, so a test may run only one at a time.
    static bool checkStarted()
    {
        return qvtest::eventually([] { return qvsim::chainChecksWaiting() == 1; });
    }
};

// The verdict of the Windows check if it arrives within 3 seconds of the steady clock; the check
// runs on its own thread, and the call returns only once it has ended, verdict taken or not.
std::optional<qvtest::CheckOutcome> checkWithinThreeSeconds(const std::string& pem)
{
    // Fixed before the thread starts, so the time the thread needs to get going counts towards the
    // 3 seconds.
    const auto deadline = nc::steadyDeadline(nc::SteadyClock::now(), 3);
    auto check = std::async(std::launch::async, [pem] {
        return qvtest::checkCertificate(pem, u"localhost");
    });
    for (;;) {
        // The steady clock may be held or moved by a test, so the wait goes in slices of real time
        // and the clock is read anew after each. A verdict that is ready is taken before the
        // deadline is looked at.
        const auto now = nc::SteadyClock::now();
        if (check.wait_for(nc::realWaitSlice(deadline, now)) == std::future_status::ready)
            return check.get();
        if (nc::SteadyClock::now() >= deadline) return std::nullopt;  // ~future waits for the check
    }
}

TEST_F(CryptDelayTest, TheCheckEndsWhenTheSteadyClockHasAdvancedByTheDelay)
{
    qvsim::setChainCheckDelay(5 * SECOND);
    std::atomic<bool> ended{false};
    qvtest::CheckOutcome outcome;
    // The first function runs the check, the second moves the clock in two steps, and the third
    // tells whether the whole delay has passed on it.
    EXPECT_TRUE(qvtest::returnsOnlyAfterTheWork(
        [&] {
            outcome = qvtest::checkCertificate(pki().server().pem, u"localhost");
            ended = true;
        },
        [&] {
            ASSERT_TRUE(checkStarted());
            qvsim::advanceSteadyClock(5 * SECOND - 1);
            EXPECT_FALSE(qvtest::eventually([&] { return ended.load(); }, qvtest::REACTION_TIME))
                << "one nanosecond short";
            qvsim::advanceSteadyClock(1);
        },
        [&] { return qvtest::steadyNow() == START + 5 * SECOND; }));
    EXPECT_TRUE(outcome.accepted());
    EXPECT_EQ(qvsim::chainChecksWaiting(), 0u);
}

TEST_F(CryptDelayTest, ACallerWithThreeSecondsGetsTheVerdictOnlyOfAQuickerCheck)
{
    struct Case {
        std::int64_t delay;
        bool verdictInTime;
    } cases[] = {{0, true}, {2 * SECOND, true}, {5 * SECOND / 2, true}, {4 * SECOND, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay);
        qvsim::setSteadyClock(START);
        // With 4 seconds, inTime is 3: the clock stops at the caller's deadline, then goes on by
        // 1. With 2 seconds, inTime is the whole delay and the second advance is left out.
        qvsim::setChainCheckDelay(c.delay);
        auto caller = std::async(std::launch::async, [] {
            return checkWithinThreeSeconds(pki().server().pem);
        });
        // The clock goes first to the end of the delay or to the caller's deadline, whichever
        // comes first (no case puts both on the same instant), then on to the end of the delay.
        const std::int64_t inTime = std::min(c.delay, 3 * SECOND);
        // Without a delay no check would be seen waiting, and checkStarted() would fail.
        if (c.delay > 0) {
            ASSERT_TRUE(checkStarted());
            qvsim::advanceSteadyClock(inTime);
        }
        if (c.delay > inTime) {
            // The caller has passed its deadline here but is still inside the destructor of the
            // future, which blocks until the check has ended.
            EXPECT_FALSE(qvtest::eventually([&] { return qvtest::isReady(caller); },
                                            qvtest::REACTION_TIME))
                << "the caller waits for the check it gave up on";
            qvsim::advanceSteadyClock(c.delay - inTime);
        }
        ASSERT_TRUE(qvtest::eventually([&] { return qvtest::isReady(caller); }));
        const auto verdict = caller.get();
        EXPECT_EQ(verdict.has_value(), c.verdictInTime);
        if (verdict) {
            EXPECT_TRUE(verdict->accepted());
        }
        EXPECT_EQ(qvtest::steadyNow() - START, c.delay);
    }
}

TEST_F(CryptDelayTest, AResetOrANewDelayEndsTheWaitsUnderWay)
{
    for (const auto& release : {std::function<void()>(qvsim::reset),
                                std::function<void()>([] { qvsim::setChainCheckDelay(0); })}) {
        // Set on each pass, because the first pass releases its check with a full reset.
        qvsim::setRootCertificates({pki().ca().pem});
        qvsim::setChainCheckDelay(3600 * SECOND);
        // Nothing advances the clock during this hour of delay, so only the release can end the
        // check.
        auto check = std::async(std::launch::async, [] {
            return qvtest::checkCertificate(pki().server().pem, u"localhost");
        });
        ASSERT_TRUE(checkStarted());
        release();
        EXPECT_TRUE(qvtest::eventually([&] { return qvtest::isReady(check); }));
        // The policy's verdict is left open: after a reset the trusted roots need not be the
        // test's.
        EXPECT_EQ(check.get().failedFunction, "");
        qvsim::setSteadyClock(START);
    }
}

TEST(CryptDelay, WhileTheSteadyClockRunsTheDelayPassesInRealTime)
{
    qvsim::reset();
    qvsim::setRootCertificates({pki().ca().pem});
    constexpr auto delay = std::chrono::milliseconds(50);
    qvsim::setChainCheckDelay(std::chrono::nanoseconds(delay).count());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(qvtest::checkCertificate(pki().server().pem, u"localhost").accepted());
    // Only the lower bound is tested; how much longer the check takes depends on the load of the
    // machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, delay);
    qvsim::reset();
}

TEST(CryptConcurrency, ChecksRunWhileTheTrustedRootsChange)
{
    qvsim::reset();
    const auto& pki = qvtest::TestPki::shared();
    qvsim::setRootCertificates({pki.ca().pem});
    // Declared before the futures, whose destructors wait for their threads, so the flag outlives
    // its readers.
    std::atomic<bool> stop{false};
    std::vector<std::future<int>> checkers;
    for (int i = 0; i < 3; ++i)
        checkers.push_back(std::async(std::launch::async, [&] {
            int wrong = 0;
            // Runs at least 20 checks and then goes on until told to stop. The break at n = 1000
            // bounds the loop should the stop come late.
            for (int n = 0; n < 20 || !stop; ++n) {
                const auto outcome = qvtest::checkCertificate(pki.server().pem, u"127.0.0.1");
                // Either root list may be in force during a check: with the test CA the verdict is
                // 0, with the other certificate alone it is CERT_E_CHAINING. Anything else counts
                // as wrong.
                if (!outcome.failedFunction.empty() ||
                    (outcome.policyError != 0 &&
                     outcome.policyError != static_cast<DWORD>(CERT_E_CHAINING)))
                    ++wrong;
                if (n >= 1000) break;
            }
            return wrong;
        }));
    for (int i = 0; i < 20; ++i) {
        if (i % 2 == 0)
            qvsim::setRootCertificates({pki.otherName().pem});
        else
            qvsim::setRootCertificates({pki.ca().pem});
        std::this_thread::yield();
    }
    // Must come before the get() calls, which would otherwise wait until each checker reaches its
    // bound.
    stop = true;
    for (auto& checker : checkers) EXPECT_EQ(checker.get(), 0);
    EXPECT_EQ(qvsim::liveCryptObjects(), qvsim::CryptObjects{});
    qvsim::reset();
}

}  // namespace
