// The card road against the real pcscd, run by e2e_pcscd_card_road_test inside its private
// namespaces (tests/devices/pcscd/namespace_supervisor.h): pcscd with vpcd's readers, the machine
// of the sample card profile on the pcsc-lite back end, whose card type for the virtual card's ATR
// holds jdoe's certificate in "ctr-1" and jdoe's PIN, the test identity server on the namespace's
// loopback, and the product's module in the LogonUI stand-in's session. The placeholder's reading
// and the monitor go through pcscd; the simulated LSA asks pcscd whether the reader holds the card.
// Every wait is bounded in real time: these talk to a real daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/smartcard.h"
#include "platform/sim/system_info.h"
#include "tests/devices/pcscd/pcscd_daemon.h"
#include "tests/devices/pcscd/scenario_marker.h"
#include "tests/devices/pcscd/virtual_card.h"
#include "tests/e2e/card_roads.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/temp_dir.h"

namespace qve2e {
namespace {

using qvtestidp::Endpoint;

// The sample profile's card type: "Corp Card" of "Corp Provider".
const std::vector<std::uint8_t> kCorpCardAtr = {0x3B, 0x02, 0x43, 0x43};

class PcscdCardRoad : public CardRoadTest {
protected:
    void SetUp() override
    {
        if (std::getenv(qvtest::pcscd::kInsideNamespacesVariable) == nullptr)
            GTEST_SKIP() << "runs only inside the private namespaces of e2e_pcscd_card_road_test";
        CardRoadTest::SetUp();
        daemon_ = std::make_unique<qvtest::pcscd::PcscdDaemon>(pcscdFolder_.path());
    }

    void TearDown() override
    {
        // The module goes first, while pcscd still answers it.
        CardRoadTest::TearDown();
        card_.reset();
        if (!daemon_) return;
        EXPECT_TRUE(daemon_->stop()) << "pcscd did not end on SIGTERM";
        if (HasFailure()) std::cerr << "pcscd's log:\n" << daemon_->log() << '\n';
        daemon_.reset();
    }

    // The sample machine with pcscd's readers instead of the simulated ones.
    void setUpPcscdMachine()
    {
        setUpCards({"PENDING", "ACCEPTED"}, [](qvlogonui::MachineProfile& profile) {
            qvlogonui::ProfileSmartCardType type;
            type.name = "Corp Card";
            type.atr = kCorpCardAtr;
            type.provider = "Corp Provider";
            type.certificates = {{kJdoeUpn, "ctr-1"}};
            type.pin = kJdoePin;
            qvlogonui::ProfileSmartCards cards;
            cards.backEnd = qvlogonui::ProfileSmartCardBackEnd::PcscLite;
            cards.cardTypes = {type};
            profile.smartCards = cards;
        });
        // The namespace has its loopback only; the workstation has a network card, whose address
        // the module names to the server.
        qvsim::NetworkAdapter ethernet;
        ethernet.physicalAddress = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x07};
        ethernet.addresses = {"192.0.2.7"};
        qvsim::setNetworkAdapters({ethernet});
    }

    qvtest::TempDir pcscdFolder_;
    std::unique_ptr<qvtest::pcscd::PcscdDaemon> daemon_;
    std::unique_ptr<qvtest::pcscd::VirtualCard> card_;
};

TEST_F(PcscdCardRoad, JdoesCardInPcscdsReaderSignsInAndItsRemovalDropsTheTile)
{
    setUpPcscdMachine();
    card_ = std::make_unique<qvtest::pcscd::VirtualCard>(kCorpCardAtr, qvtest::pcscd::kVpcdPort);
    card_->insert();
    startSession();
    const auto placeholder = jdoesPlaceholder();
    ASSERT_TRUE(placeholder.has_value()) << screen();
    ASSERT_TRUE(readCards(*placeholder)) << screen();
    ASSERT_EQ(cardTiles().size(), 1u) << screen();

    const auto outcome = signInWithCard(kJdoePin, "Approve login notification");
    expectSignedIn(outcome, qvtest::pcscd::kFirstReaderUtf8, "ctr-1", 13);
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"success", "PUSHACCEPT", "jdoe"}}));

    // The card taken out: the monitor's removal reaches the provider, whose next enumeration
    // drops the card tile.
    card_->remove();
    EXPECT_TRUE(qvtest::eventually(
        [&] {
            session().processEvents();
            return cardTiles().empty();
        },
        std::chrono::seconds(30)))
        << "the card tile stays\n" << screen();
    endSession();
    expectNoSecretInTheLogs(secrets());
}

}  // namespace
}  // namespace qve2e
