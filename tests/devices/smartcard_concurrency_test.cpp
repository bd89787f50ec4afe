// The smart-card listings from several threads at once, while cards come and go in another
// reader: each listing sees reader A's card whole, and nothing stays open.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/devices/smartcard_machine.h"

namespace {

using nc::smartcard::SmartCardsByUser;

class SmartCardListingConcurrencyTest : public qvtest::SmartCardMachineTest {};

TEST_F(SmartCardListingConcurrencyTest, ListingsRunTogetherWhileCardsChange)
{
    plugIn("Reader A", SCARD_READER_TYPE_USB, qvtest::corpCard());
    plugIn("Reader B", SCARD_READER_TYPE_USB);
    plugIn("Reader C", SCARD_READER_TYPE_USB, qvtest::unresponsiveCard());
    plugIn("Reader D", SCARD_READER_TYPE_USB, qvtest::lockedCard());
    const qvsim::SmartCard bobCard{qvtest::BOB_ATR, {{qvtest::certificates().bob, "b-1"}}, false};

    std::atomic<bool> done{false};
    std::thread changer([&] {
        while (!done.load()) {
            qvsim::insertSmartCard("Reader B", bobCard);
            qvsim::removeSmartCard("Reader B");
        }
    });
    std::vector<std::thread> listers;
    std::atomic<int> complete{0};
    for (int i = 0; i < 4; ++i) {
        listers.emplace_back([&, i] {
            nc::smartcard::SmartCardManager own(static_cast<int>(SCARD_SCOPE_SYSTEM));
            for (int round = 0; round < 5; ++round) {
                const SmartCardsByUser found =
                    i % 2 == 0 ? own.get_available_smartcards() : own.get_available_smartcards_seq();
                // Reader B's card may or may not be seen; reader A's always is, whole.
                const auto alice = found.find("alice@corp.example");
                const auto asa = found.find("Åsa@corp.example");
                if (alice != found.end() && alice->second.size() == 2 && asa != found.end() &&
                    asa->second.size() == 1)
                    ++complete;
            }
        });
    }
    for (std::thread& lister : listers) lister.join();
    done = true;
    changer.join();
    EXPECT_EQ(complete.load(), 20);
}

}  // namespace
