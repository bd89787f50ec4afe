// The reading of the connected smart cards: one reading at a time, started from a selection, with
// refresh events paused and the loading message on every tile while it runs; what it finds goes
// to the refresh thread as one card change; a Remote Desktop client's card is read alone when it
// is here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/winscard.h"
#include "tests/provider/smart_cards_fixture.h"
#include "tests/support/packed_lsa_buffers.h"

namespace {

using qvtest::LogLine;
using qvtest::smartcards::cardRecord;
using qvtest::smartcards::jdoeCard;
using qvtest::smartcards::kReaderA;
using qvtest::smartcards::kReaderB;
using qvtest::smartcards::SmartCardsTest;

const LogLine kLaunching{"DEBUG", "Launching background task: Provider::_loadSmartCardsTask"};
const std::string kLoadingText = "Checking smart card status...";

bool showsLoading(const qvlogonui::TileDriver& driver)
{
    const qvlogonui::FieldView field = driver.shown(kestrov::toIndex(kestrov::FieldId::SmartCard));
    return field.state != CPFS_HIDDEN && field.text &&
           field.text->ends_with(kLoadingText);
}

std::size_t countOf(const std::vector<LogLine>& lines, const LogLine& line)
{
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

class ReadingTest : public SmartCardsTest {
protected:
    kestrov::CredentialOwner& owner() { return *provider_; }

    // Waits until the reading started last has ended.
    bool readingEnded()
    {
        return qvtest::eventually([&] { return owner().getLoadConnectedScTaskStatus() == 2; });
    }

    // The card change the refresh thread left for the next enumeration, once LogonUI heard of it
    // (a change found while refreshes were paused is replayed after a quiet turn).
    const kestrov::SmartcardStateChangeData* announcedChange()
    {
        if (!afterQuietTurns([&] { return events_.takeChange(); })) return nullptr;
        pending_ = provider_->takeRefreshReason();
        if (pending_.reason != kestrov::RefreshReason::SmartcardChanged) return nullptr;
        return static_cast<const kestrov::SmartcardStateChangeData*>(pending_.data.get());
    }

    // No CredentialsChanged over a few quiet turns.
    bool nothingAnnounced()
    {
        for (int turn = 0; turn < 3; ++turn) {
            qvsim::advanceSteadyClock(3 * qvtest::SECOND);
            std::this_thread::sleep_for(qvtest::REACTION_TIME);
        }
        return !events_.takeChange();
    }

    kestrov::PendingRefresh pending_;
};

// Selecting placeholders while a reading runs starts no second one, and tiles laid out meanwhile
// show the loading message; once it ended, a new selection reads again. The reading is held in the
// last tile's sink, after it showed the loading message on every other tile.
TEST_F(ReadingTest, OneReadingAtATimeWithTheLoadingMessageOnEveryTile)
{
    qvsim::plugInSmartCardReader({kReaderA, 0x20, jdoeCard()});
    start(CPUS_LOGON, {demo(), jdoe()});
    ASSERT_EQ(enumerate().hr, S_OK);
    const auto list = tiles();
    ASSERT_EQ(described(), (std::vector<std::string>{"password .\\demo", "password CORP\\jdoe",
                                                     "placeholder .\\demo",
                                                     "placeholder CORP\\jdoe", "placeholder",
                                                     "other user"}));
    std::vector<qvlogonui::TileDriver*> shown;
    for (DWORD i = 0; i + 1 < list.size(); ++i) shown.push_back(&take(i));
    const auto gate = this->gate();
    qvtest::smartcards::GatedTileEvents gated(gate);
    ASSERT_EQ(list.back()->Advise(&gated), S_OK);
    gated.armed = true;

    qvtest::StderrCapture capture;
    EXPECT_EQ(owner().getLoadConnectedScTaskStatus(), 0);
    owner().loadConnectedSmartCards();
    ASSERT_TRUE(gate->holds(1));
    EXPECT_EQ(owner().getLoadConnectedScTaskStatus(), 1);
    EXPECT_FALSE(provider_->refreshUIEventsEnabled());
    for (const auto* driver : shown) EXPECT_TRUE(showsLoading(*driver));

    // A second selection while it runs.
    owner().loadConnectedSmartCards();
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Load connected smartcard task already running"));

    // jdoe's password tile, laid out while the reading runs, shows the loading message.
    list[1]->hideSmartcardLoadingMessage();
    ASSERT_FALSE(showsLoading(*shown[1]));
    ASSERT_EQ(shown[1]->select(), S_OK);
    ASSERT_TRUE(qvtest::eventually([&] { return !list[1]->hasPendingBackgroundTask(); }));
    EXPECT_TRUE(showsLoading(*shown[1]));

    gate->open();
    ASSERT_TRUE(readingEnded());
    EXPECT_EQ(countOf(lines(capture), kLaunching), 1u);
    EXPECT_TRUE(provider_->refreshUIEventsEnabled());

    // A new selection after it ended reads again.
    owner().loadConnectedSmartCards();
    EXPECT_TRUE(qvtest::eventually([&] { return countOf(lines(capture), kLaunching) == 2; }));
    ASSERT_TRUE(readingEnded());
    EXPECT_EQ(list.back()->UnAdvise(), S_OK);

    // The tiles outlive the provider: through their link the status is 0 and a selection starts
    // nothing.
    kestrov::CredentialOwner* link = dynamic_cast<kestrov::MFACredential&>(*list[2]).owner();
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(releaseProvider(), 0u);
    capture.clear();
    EXPECT_EQ(link->getLoadConnectedScTaskStatus(), 0);
    link->loadConnectedSmartCards();
    EXPECT_EQ(countOf(lines(capture), kLaunching), 0u);
}

// What a reading finds, on a provider whose card monitor is not running (no enumeration), so that
// every card change comes from the reading. One test tile stands for the list.
TEST_F(ReadingTest, WhatAReadingFindsBecomesOneCardChange)
{
    qvsim::plugInSmartCardReader({kReaderA, 0x20});
    start(CPUS_LOGON, {demo(), jdoe()});
    provider_->_startRefreshEventsMonitorThread();
    qvlogonui::TileDriver& driver = listTestTile(alice());
    const auto& certificates = qvtest::smartcards::certificates();

    const struct {
        const char* name;
        std::optional<qvsim::SmartCard> card;
        bool failingService;
        LogLine line;     // the manager's line (none when empty)
        bool changed;     // jdoe's card announced
    } cases[] = {
        {"no card", std::nullopt, false, {}, false},
        {"jdoe's card", jdoeCard(), false, {}, true},
        {"a certificate without UPN",
         qvsim::SmartCard{qvtest::smartcards::kCorpAtr, {{certificates.withoutUpn, "ctr-9"}}},
         false, {"ERROR", "Unable to obtain user from certificate information"}, false},
        {"a certificate without key container",
         qvsim::SmartCard{qvtest::smartcards::kCorpAtr, {{certificates.jdoe, std::nullopt}}},
         false, {"ERROR", "Unable to obtain context property"}, false},
        {"the card service failing", jdoeCard(), true,
         {"WARN", "Unable to extract smart card info from reader: Reader A"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.card) qvsim::insertSmartCard(kReaderA, *c.card);
        if (c.failingService) qvsim::injectFailure("SCardConnectW", SCARD_E_NO_SMARTCARD, -1);
        provider_->credentialsSnapshot().at(0)->showSmartcardLoadingMessage();
        ASSERT_TRUE(showsLoading(driver));
        qvtest::StderrCapture capture;
        owner().loadConnectedSmartCards();
        ASSERT_TRUE(readingEnded());
        EXPECT_TRUE(provider_->refreshUIEventsEnabled());
        if (!c.line.text.empty()) {
            bool found = false;
            for (const LogLine& line : lines(capture))
                found |= line.level == c.line.level && line.text.starts_with(c.line.text);
            EXPECT_TRUE(found) << c.line;
        }
        if (c.changed) {
            const kestrov::SmartcardStateChangeData* change = announcedChange();
            ASSERT_NE(change, nullptr);
            EXPECT_EQ(change->insertedCards,
                      (nc::smartcard::SmartCardsByUser{
                          {qvtest::corp::kJdoeUpn, {cardRecord(kReaderA)}}}));
            EXPECT_TRUE(change->removedCards.empty());
        } else {
            // Nothing found: the loading message goes, and LogonUI hears of nothing.
            EXPECT_FALSE(showsLoading(driver));
            EXPECT_TRUE(nothingAnnounced());
        }
        if (c.failingService) qvsim::clearFailure("SCardConnectW");
        if (c.card) qvsim::removeSmartCard(kReaderA);
    }
}

// A Remote Desktop client that sent its card's logon: the reading takes that card alone when its
// container is on the card in the named reader, else every connected card. Each row has a provider
// of its own, which kept the row's logon; no enumeration runs, so no card monitor either.
TEST_F(ReadingTest, TheRemoteDesktopClientsCardIsReadAloneWhenItIsHere)
{
    qvsim::plugInSmartCardReader({kReaderA, 0x20, jdoeCard("ctr-1")});
    start(CPUS_LOGON, {});
    const nc::smartcard::SmartCardsByUser everyCard = {
        {qvtest::corp::kJdoeUpn, {cardRecord(kReaderA, "ctr-1"), cardRecord(kReaderB, "ctr-2")}}};
    const auto sorted = [](nc::smartcard::SmartCardsByUser cards) {
        for (auto& [upn, records] : cards)
            std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
                return a.readerName < b.readerName;
            });
        return cards;
    };
    const auto names = [](const char* reader, const char* container) {
        return qvtest::CspNames{u"Corp Card", nc::utf8ToWide(reader), nc::utf8ToWide(container),
                                u"Corp Provider"};
    };

    const struct {
        const char* name;
        std::optional<qvtest::CspNames> card;  // none: a logon with the PIN only
        bool readerGoneAfterIntake;            // "Reader C", plugged in for the intake only
        LogLine line;
        bool clientsCardOnly;
    } cases[] = {
        {"its container on its card", names(kReaderA, "ctr-1"), false,
         {"INFO", "Using the smart card from the RDP connection for user 'jdoe@corp.example.com' "
                  "(card 'Corp Card' on reader 'Reader A')"},
         true},
        {"a container the card lacks", names(kReaderA, "ctr-7"), false,
         {"WARN", "The certificate container from the RDP connection was not found on reader "
                  "'Reader A' (card 'Corp Card'), the client may drive the card with a different "
                  "smart card driver, enumerating all the connected smart cards"},
         false},
        {"a reader the machine lacks", names("Reader C", "ctr-1"), true,
         {"ERROR", "Unable to obtain remote card information"}, false},
        {"the PIN only", std::nullopt, false, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider keeps the row's logon; with the PIN alone only while one reader is there.
        releaseProvider();
        provider_ = create();
        ASSERT_EQ(provider_->SetUsageScenario(CPUS_LOGON, 0), S_OK);
        ASSERT_EQ(provider_->Advise(&events_, kContext), S_OK);
        if (c.readerGoneAfterIntake) qvsim::plugInSmartCardReader({"Reader C", 0x20});
        qvtest::ExactBlock block(
            qvtest::certificateLogon(13, u"Pin-Xq7", c.card ? &*c.card : nullptr));
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION logon{};
        logon.rgbSerialization = block.data();
        logon.cbSerialization = block.size();
        ASSERT_EQ(provider_->SetSerialization(&logon), S_OK);
        ASSERT_NE(provider_->serializationIntakeForTest().serialization.rgbSerialization, nullptr);
        if (c.readerGoneAfterIntake) qvsim::unplugSmartCardReader("Reader C");
        qvsim::plugInSmartCardReader({kReaderB, 0x20, jdoeCard("ctr-2")});
        provider_->_startRefreshEventsMonitorThread();

        const std::size_t connectionsBefore = qvsim::smartCardConnections().size();
        qvtest::StderrCapture capture;
        owner().loadConnectedSmartCards();
        ASSERT_TRUE(readingEnded());
        if (!c.line.text.empty()) EXPECT_TRUE(has(lines(capture), c.line.level, c.line.text));
        const kestrov::SmartcardStateChangeData* change = announcedChange();
        ASSERT_NE(change, nullptr);
        if (c.clientsCardOnly) {
            EXPECT_EQ(change->insertedCards,
                      (nc::smartcard::SmartCardsByUser{
                          {qvtest::corp::kJdoeUpn, {cardRecord(kReaderA, "ctr-1")}}}));
            // The card in the other reader was not even looked at.
            const auto connections = qvsim::smartCardConnections();
            for (std::size_t i = connectionsBefore; i < connections.size(); ++i)
                EXPECT_NE(connections[i].reader, kReaderB);
        } else {
            EXPECT_EQ(sorted(change->insertedCards), everyCard);
        }
        qvsim::unplugSmartCardReader(kReaderB);
    }
}

}  // namespace
