// Logons with one card from several threads at once: every try counts once, as a card counts the
// PINs presented to it one after the other; also under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <vector>

#include "platform/lsa_logon.h"
#include "platform/sim/smartcard.h"
#include "tests/platform/simulated_lsa_fixture.h"

namespace {

using qvtest::Result;
using SharedCardLogon = qvtest::SimulatedLsa;

TEST_F(SharedCardLogon, WrongPinsFromManyThreadsEachCostOneTry)
{
    constexpr int kThreads = 8;
    constexpr int kTriesEach = 2;
    qvsim::SmartCard card = jdoesCard();
    card.pinTryLimit = kThreads * kTriesEach;
    card.pinTriesLeft = card.pinTryLimit;
    qvsim::plugInSmartCardReader({"Reader A", 0x20, card});

    std::promise<void> start;
    const std::shared_future<void> started = start.get_future().share();
    std::vector<std::future<std::vector<NTSTATUS>>> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.push_back(std::async(std::launch::async, [&] {
            started.wait();
            std::vector<NTSTATUS> statuses;
            for (int t = 0; t < kTriesEach; ++t)
                statuses.push_back(logOn(certificateLogon(u"0000", u"ctr-1", 13, u"Reader A")).status);
            return statuses;
        }));
    start.set_value();
    std::vector<NTSTATUS> statuses;
    for (auto& thread : threads)
        for (const NTSTATUS status : thread.get()) statuses.push_back(status);

    // The last try blocked the card, and only the last.
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), STATUS_SMARTCARD_WRONG_PIN), kThreads * kTriesEach - 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), STATUS_SMARTCARD_CARD_BLOCKED), 1);
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 0u);
    EXPECT_EQ(logOn(certificateLogon(u"1234", u"ctr-1", 13, u"Reader A")),
              (Result{STATUS_SMARTCARD_CARD_BLOCKED, 0}));
}

}  // namespace
