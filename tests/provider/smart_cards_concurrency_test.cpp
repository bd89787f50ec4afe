// The smart cards' threads meeting in one provider: the card monitor, the reading, the refresh
// thread, tiles' loads and LogonUI's thread. Under ThreadSanitizer a race fails the test; under
// AddressSanitizer a touch of anything freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "com/module_references.h"
#include "platform/sim/sessions.h"
#include "provider/module.h"
#include "tests/provider/smart_cards_fixture.h"
#include "tests/support/packed_lsa_buffers.h"

namespace {

using qvtest::smartcards::cardRecord;
using qvtest::smartcards::jdoeCard;
using qvtest::smartcards::kReaderA;
using qvtest::smartcards::kReaderB;
using qvtest::smartcards::SmartCardsTest;

constexpr int kRounds = 4;

class SmartCardsConcurrencyTest : public SmartCardsTest {
protected:
    // LogonUI's thread: enumerates whenever the provider asked for it, moving the held clock on
    // so that the refresh thread's quiet turns and the monitor's waits pass, until `done` holds
    // and the provider has been quiet for a few turns.
    bool enumerateUntilQuiet(const std::function<bool()>& done,
                             const std::function<void()>& meanwhile = {})
    {
        int quietTurns = 0;
        return qvtest::eventually([&] {
            if (meanwhile) meanwhile();
            if (events_.takeChange()) {
                EXPECT_EQ(enumerate().hr, S_OK);
                quietTurns = 0;
            } else {
                ++quietTurns;
            }
            qvsim::advanceSteadyClock(qvtest::SECOND);
            std::this_thread::sleep_for(qvtest::REACTION_TIME);
            return quietTurns >= 8 && done();
        });
    }

    std::vector<std::string> cardTiles()
    {
        std::vector<std::string> cards;
        for (const std::string& tile : described())
            if (tile.rfind("card ", 0) == 0) cards.push_back(tile);
        return cards;
    }
};

// The monitor reports cards coming and going in two readers while LogonUI's thread enumerates on
// every refresh and the refresh thread shows and hides the loading message and waits for a tile's
// load; once all is quiet, the list holds one tile per card present.
TEST_F(SmartCardsConcurrencyTest, CardsComeAndGoWhileLogonUIEnumerates)
{
    qvsim::plugInSmartCardReader({kReaderA, 0x20});
    qvsim::plugInSmartCardReader({kReaderB, 0x20});
    start(CPUS_LOGON, {demo(), jdoe()});
    ASSERT_EQ(enumerate().hr, S_OK);
    // jdoe's password tile selected: its load runs, and refreshes go through once it let them.
    qvlogonui::TileDriver& selected = take(1);
    const std::shared_ptr<kestrov::Credential> selectedTile = tiles()[1];
    ASSERT_EQ(selected.select(), S_OK);
    ASSERT_TRUE(qvtest::eventually([&] { return !selectedTile->hasPendingBackgroundTask(); }));
    provider_->enableRefreshUIEvents();

    std::atomic<bool> changing{true};
    std::thread cards([&] {
        for (int round = 0; round < kRounds; ++round) {
            qvsim::insertSmartCard(kReaderA, jdoeCard("ctr-1"));
            qvsim::insertSmartCard(kReaderB, jdoeCard("ctr-2"));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            qvsim::removeSmartCard(kReaderA);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            qvsim::removeSmartCard(kReaderB);
        }
        // What stays: jdoe's card in Reader B.
        qvsim::insertSmartCard(kReaderB, jdoeCard("ctr-2"));
        changing = false;
    });
    // Now and then LogonUI selects the tile again: its load pauses refreshes until it ends, and
    // the refresh thread waits for it before a card change.
    int turn = 0;
    const auto reselect = [&] {
        if (++turn % 5 != 0) return;
        EXPECT_EQ(selected.deselect(), S_OK);
        EXPECT_EQ(selected.select(), S_OK);
    };
    ASSERT_TRUE(enumerateUntilQuiet(
        [&] {
            return !changing.load() && !selectedTile->hasPendingBackgroundTask() &&
                   cardTiles() == std::vector<std::string>{"card CORP\\jdoe Reader B/ctr-2"};
        },
        reselect))
        << ::testing::PrintToString(described());
    cards.join();
}

// LogonUI lets the provider go while a reading is held and the monitor delivers a batch: the
// destruction waits for the reading, and afterwards the module can be unloaded.
TEST_F(SmartCardsConcurrencyTest, TheLastReleaseWaitsForAHeldReading)
{
    qvsim::plugInSmartCardReader({kReaderA, 0x20, jdoeCard("ctr-1")});
    qvsim::plugInSmartCardReader({kReaderB, 0x20});
    start(CPUS_LOGON, {demo(), jdoe()});
    ASSERT_EQ(enumerate().hr, S_OK);
    std::shared_ptr<kestrov::Credential> gatedTile = tiles().back();
    const auto gate = this->gate();
    qvtest::smartcards::GatedTileEvents gated(gate);
    // Whatever fails below, the held reading is let go and the tile stops calling `gated` before
    // it goes: the fixture's release of the provider would otherwise wait for the reading forever.
    struct LetGoAtTheEnd {
        std::shared_ptr<qvtest::flow::Gate> gate;
        std::shared_ptr<kestrov::Credential>& tile;
        qvtest::smartcards::GatedTileEvents& events;
        ~LetGoAtTheEnd()
        {
            gate->open();
            if (tile) tile->UnAdvise();
            EXPECT_TRUE(qvtest::eventually([this] { return events.references() == 0; }));
        }
    } const letGoAtTheEnd{gate, gatedTile, gated};
    ASSERT_EQ(gatedTile->Advise(&gated), S_OK);
    gated.armed = true;
    kestrov::CredentialOwner* link = dynamic_cast<kestrov::MFACredential&>(*tiles()[2]).owner();
    qvtest::StderrCapture capture;
    link->loadConnectedSmartCards();
    ASSERT_TRUE(gate->holds(1));

    // The monitor's batch, a card in Reader B: its events wait while the reading holds refreshes.
    // The card goes in once both of the monitor's watches wait on the readers, or the watch of
    // the connected readers would take the card as there from the start and report nothing.
    ASSERT_TRUE(qvtest::eventually([] { return qvsim::smartCardWaitsUnderWay() >= 2; }));
    qvsim::insertSmartCard(kReaderB, jdoeCard("ctr-2"));
    const qvtest::LogLine saved{"WARN", "Refresh events disabled saving event for the future"};
    ASSERT_TRUE(qvtest::eventually([&] {
        const auto logged = lines(capture);
        return std::count(logged.begin(), logged.end(), saved) >= 2;
    })) << capture.text();

    provider_->UnAdvise();
    kestrov::Provider* provider = std::exchange(provider_, nullptr);
    std::atomic<bool> released{false};
    EXPECT_TRUE(qvtest::returnsOnlyAfterTheWork(
        [&] {
            auto releasing = std::async(std::launch::async, [&] {
                provider->Release();
                released = true;
            });
            // The monitor's threads end after their current wait on the held clock.
            while (!released.load()) {
                qvsim::advanceSteadyClock(qvtest::SECOND);
                std::this_thread::sleep_for(qvtest::REACTION_TIME);
            }
            releasing.get();
        },
        [&] { gate->open(); }, [&] { return released.load(); }));
    EXPECT_FALSE(events_.takeChange());
    EXPECT_EQ(gatedTile->UnAdvise(), S_OK);
    gatedTile.reset();
    EXPECT_EQ(gated.references(), 0);
    // Every tile and thread of the module has gone.
    EXPECT_TRUE(qvtest::eventually([] { return DllCanUnloadNow() == S_OK; }))
        << nc::moduleReferenceCounter().load();
}

// Tiles' layout threads ask for the reading's status while LogonUI's thread starts readings
// through the loading tiles' link and readings end.
TEST_F(SmartCardsConcurrencyTest, StatusIsAskedWhileReadingsStartAndEnd)
{
    qvsim::plugInSmartCardReader({kReaderA, 0x20, jdoeCard("ctr-1")});
    start(CPUS_LOGON, {demo(), jdoe()});
    ASSERT_EQ(enumerate().hr, S_OK);
    kestrov::CredentialOwner* link = dynamic_cast<kestrov::MFACredential&>(*tiles()[2]).owner();
    std::atomic<bool> selecting{true};
    std::vector<std::thread> layouts;
    std::atomic<int> seen[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
        layouts.emplace_back([&] {
            while (selecting.load()) {
                const std::int32_t status = link->getLoadConnectedScTaskStatus();
                EXPECT_TRUE(status >= 0 && status <= 2) << status;
                if (status >= 0 && status <= 2) ++seen[status];
            }
        });
    for (int round = 0; round < kRounds * 3; ++round) {
        link->loadConnectedSmartCards();
        link->loadConnectedSmartCards();
        ASSERT_TRUE(qvtest::eventually([&] { return link->getLoadConnectedScTaskStatus() == 2; }));
    }
    selecting = false;
    for (std::thread& layout : layouts) layout.join();
    EXPECT_GT(seen[2].load(), 0);
}

// A Remote Desktop tile's load that ends after LogonUI rebuilt the list and let the provider go:
// whatever the tile then asks of its provider (its auto-submit among it) reaches nothing.
TEST_F(SmartCardsConcurrencyTest, ARemoteDesktopTilesLoadOutlivesItsProvider)
{
    qvsim::Session session;
    session.remote = true;
    qvsim::setSession(session);
    start(CPUS_LOGON, {demo(), jdoe()}, {{"user_bypass", {"jdoe"}}});
    qvtest::ExactBlock block(qvtest::interactiveLogon(2, u"CORP", u"jdoe", u"Jd0e-Passw0rd"));
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION logon{};
    logon.rgbSerialization = block.data();
    logon.cbSerialization = block.size();
    ASSERT_EQ(provider_->SetSerialization(&logon), S_OK);
    ASSERT_EQ(enumerate().hr, S_OK);
    ASSERT_EQ(described(), std::vector<std::string>{"remote CORP\\jdoe"});
    provider_->enableRefreshUIEvents();

    const auto held = gate();
    server_->setEndpointScript(qvtestidp::Endpoint::Adaptive, qvtest::flow::heldBy(held), 1);
    const std::shared_ptr<kestrov::Credential> remote = tiles()[0];
    qvlogonui::TileDriver& driver = take(0);
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(held->holds(1));

    // LogonUI rebuilds the list and lets the provider go while the load waits.
    ASSERT_EQ(enumerate().hr, S_OK);
    EXPECT_EQ(described(), std::vector<std::string>{"other user"});
    provider_->UnAdvise();
    releaseProvider();
    events_.takeChange();
    held->open();
    ASSERT_TRUE(qvtest::eventually([&] { return !remote->hasPendingBackgroundTask(); }));
    EXPECT_FALSE(events_.takeChange());
}

// The reader a Remote Desktop client's PIN is tied to is unplugged while LogonUI's thread makes the
// card tiles of a reading: the reader watch's thread forgets the tie as LogonUI's thread reads it,
// and once the forgetting is done no card tile holds the client's PIN, whichever came first.
TEST_F(SmartCardsConcurrencyTest, AReaderGoingWhileCardTilesAreMadeLeavesNoTileWithThePin)
{
    qvsim::Session session;
    session.remote = true;
    qvsim::setSession(session);
    qvsim::plugInSmartCardReader({kReaderA, 0x20, jdoeCard()});
    start(CPUS_LOGON, {jdoe()});
    qvtest::ExactBlock block(qvtest::certificateLogon(13, u"1234", nullptr));
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION logon{};
    logon.rgbSerialization = block.data();
    logon.cbSerialization = block.size();
    ASSERT_EQ(provider_->SetSerialization(&logon), S_OK);
    ASSERT_EQ(provider_->serializationIntakeForTest().pinReader, u"Reader A");
    ASSERT_EQ(enumerate().hr, S_OK);

    std::thread unplug([] { qvsim::unplugSmartCardReader(kReaderA); });
    provider_->_addCredentialsForSmartCards({{qvtest::corp::kJdoeUpn, {cardRecord(kReaderA)}}});
    unplug.join();
    ASSERT_EQ(cardTiles().size(), 1u) << ::testing::PrintToString(described());
    EXPECT_TRUE(qvtest::eventually([&] {
        if (!provider_->serializationIntakeForTest().pinReader.empty()) return false;
        for (const std::shared_ptr<kestrov::Credential>& tile : tiles()) {
            auto* card = dynamic_cast<kestrov::SmartCardCredential*>(tile.get());
            if (card != nullptr && !card->_getPin().empty()) return false;
        }
        return true;
    })) << "a card tile kept the client's PIN";
}

}  // namespace
