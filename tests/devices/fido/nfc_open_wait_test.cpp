// The NFC open's wait for a card follows the machine's steady clock: one attempt a second, and a
// card tapped meanwhile is taken at the next attempt.
#include <gtest/gtest.h>

#include <future>

#include "devices/fido/nfc_device.h"
#include "tests/devices/fido/fido_machine.h"
#include "tests/devices/fido/nfc_machine.h"
#include "tests/support/steady_clock_driver.h"

namespace {

using namespace qvtest;
using namespace nc::fido;

class NfcOpenWait : public FidoMachineTest {};

TEST_F(NfcOpenWait, ACardTappedAfterThreeSecondsIsOpenedAtTheNextAttempt)
{
    plugReader("NFC Reader", SCARD_READER_TYPE_NFC);
    const qvsim::SmartCard card = keyCard(namedKey("Card key"));
    qvsim::setSteadyClock(1000 * SECOND);
    NfcDevice device({"NFC Reader", 0, 0, "", "", "nfc"});

    auto opened = std::async(std::launch::async, [&] { device.connect(); });
    for (std::size_t attempt = 1; attempt <= 4; ++attempt) {
        ASSERT_TRUE(eventually([&] { return connectedReaders().size() == attempt; })) << attempt;
        // No further attempt until a second has passed on the steady clock.
        std::this_thread::sleep_for(REACTION_TIME);
        EXPECT_EQ(connectedReaders().size(), attempt);
        if (attempt == 4) qvsim::insertSmartCard("NFC Reader", card);
        qvsim::advanceSteadyClock(SECOND);
    }
    ASSERT_TRUE(eventually([&] { return isReady(opened); }));
    opened.get();
    EXPECT_EQ(connectedReaders().size(), 5u);
    EXPECT_TRUE(device.is_fido2());
}

}  // namespace
