// The smart cards' tiles when something fails, with pieces of the test's own linked in place of
// the provider's: a reader listing that throws, card and Remote Desktop tiles that cannot be
// made, a reading whose thread cannot be started. Each failure is logged and leaves the tiles a
// user can still use; LogonUI never receives a tile's creation code.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/sim/sessions.h"
#include "runtime/exception.h"
#include "tests/provider/failing_card_and_rdp_tile_makers.h"
#include "tests/provider/failing_reader_listing.h"
#include "tests/provider/failing_smart_cards_task_starter.h"
#include "tests/provider/smart_cards_fixture.h"
#include "tests/support/packed_lsa_buffers.h"

namespace {

using qvtest::LogLine;
using qvtest::corp::kJdoeUpn;
using qvtest::smartcards::cardChange;
using qvtest::smartcards::cardRecord;
using qvtest::smartcards::jdoeCard;
using qvtest::smartcards::kReaderA;
using qvtest::smartcards::SmartCardsTest;

const LogLine kLaunching{"DEBUG", "Launching background task: Provider::_loadSmartCardsTask"};

class SmartCardsFailureTest : public SmartCardsTest {
protected:
    void TearDown() override
    {
        qvtest::setReaderListingFault(nullptr);
        qvtest::setFailingCardTiles({});
        qvtest::setFailingRemoteDesktopTiles({});
        qvtest::failSmartCardsTaskStarts(0);
        SmartCardsTest::TearDown();
    }

    static std::size_t countOf(const std::vector<LogLine>& lines, const LogLine& line)
    {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
    }
};

TEST_F(SmartCardsFailureTest, AFailingReaderListingGivesNoLoadingTile)
{
    qvsim::plugInSmartCardReader({kReaderA, 0x20, jdoeCard()});
    start(CPUS_LOGON, {demo(), jdoe()});
    qvtest::setReaderListingFault(
        [] { throw nc::Exception(1137, "the reader listing failed", nc::logging::OFF); });
    qvtest::StderrCapture capture;
    const Count answer = enumerate();
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(described(),
              (std::vector<std::string>{"password .\\demo", "password CORP\\jdoe",
                                        "other user"}));
    EXPECT_TRUE(has(lines(capture), "ERROR", "Exception caught: (1137) the reader listing failed"));
}

// A reading whose thread cannot be made: the loading message goes and refresh events run again
// (nothing else would let them), the status stays 0, and the next selection reads.
TEST_F(SmartCardsFailureTest, AReadingThatCannotStartIsTriedAgainByTheNextSelection)
{
    qvsim::plugInSmartCardReader({kReaderA, 0x20, jdoeCard()});
    start(CPUS_LOGON, {demo(), jdoe()});
    provider_->_startRefreshEventsMonitorThread();
    qvlogonui::TileDriver& driver = listTestTile(alice());
    const auto loading = [&] {
        return driver.shown(kestrov::toIndex(kestrov::FieldId::SmartCard)).state != CPFS_HIDDEN;
    };
    kestrov::CredentialOwner& owner = *provider_;

    // As a loading tile's selection leaves things when it asks for the reading.
    owner.disableRefreshUIEvents();
    provider_->toogleSCLoadingMessageOnCredentials(true);
    ASSERT_TRUE(loading());
    qvtest::failSmartCardsTaskStarts(1);
    {
        qvtest::StderrCapture capture;
        owner.loadConnectedSmartCards();
        EXPECT_TRUE(has(lines(capture), "ERROR",
                        "Unable to start the smart card loading task: thread: Resource "
                        "temporarily unavailable"));
        EXPECT_EQ(countOf(lines(capture), kLaunching), 1u);
    }
    EXPECT_EQ(owner.getLoadConnectedScTaskStatus(), 0);
    EXPECT_FALSE(loading());
    EXPECT_TRUE(provider_->refreshUIEventsEnabled());

    qvtest::StderrCapture capture;
    owner.loadConnectedSmartCards();
    ASSERT_TRUE(qvtest::eventually([&] { return owner.getLoadConnectedScTaskStatus() == 2; }));
    EXPECT_EQ(countOf(lines(capture), kLaunching), 1u);
    // The reading found jdoe's card.
    ASSERT_TRUE(afterQuietTurns([&] { return events_.takeChange(); }));
    const kestrov::PendingRefresh pending = provider_->takeRefreshReason();
    ASSERT_EQ(pending.reason, kestrov::RefreshReason::SmartcardChanged);
    EXPECT_EQ(static_cast<const kestrov::SmartcardStateChangeData*>(pending.data.get())
                  ->insertedCards.count(kJdoeUpn),
              1u);
}

TEST_F(SmartCardsFailureTest, CardTilesThatCannotBeMadeLeaveTheLoadingTiles)
{
    qvsim::plugInSmartCardReader({kReaderA, 0x20, jdoeCard()});
    start(CPUS_LOGON, {demo(), jdoe()});
    ASSERT_EQ(enumerate().hr, S_OK);
    const std::vector<std::string> shown = described();
    ASSERT_EQ(shown, (std::vector<std::string>{"password .\\demo", "password CORP\\jdoe",
                                               "placeholder .\\demo", "placeholder CORP\\jdoe",
                                               "placeholder", "other user"}));
    qvtest::setFailingCardTiles({kReaderA, "Reader B"});
    qvtest::StderrCapture capture;
    provider_->_smartcardStateChangedEventHandler(
        {kestrov::RefreshEventType::SmartcardStateChanged,
         std::make_shared<kestrov::SmartcardStateChangeData>(
             cardChange({{kJdoeUpn, {cardRecord(kReaderA)}},
                         {qvtest::corp::kLenaUpn, {cardRecord("Reader B", "ctr-5")}}}))});
    const Count answer = enumerate();
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(described(), shown);
    EXPECT_EQ(answer.count, shown.size());
    // jdoe's card failed as jdoe's, and then again for the user found by its name.
    std::size_t traced = 0;
    for (const LogLine& line : lines(capture))
        traced += line.text == "> kestrov::Provider::_createAndAdd()" ? 1 : 0;
    EXPECT_GE(traced, 3u);
    for (const LogLine& line : lines(capture))
        EXPECT_FALSE(line.text.starts_with("Adding Smartcard credential")) << line;
}

// A Remote Desktop tile that cannot be made: the error tile, and LogonUI gets S_OK, not the code.
TEST_F(SmartCardsFailureTest, ARemoteDesktopTileThatCannotBeMadeGivesTheErrorTile)
{
    qvsim::Session session;
    session.remote = true;
    qvsim::setSession(session);
    qvtest::setFailingRemoteDesktopTiles({"jdoe"});
    start(CPUS_LOGON, {demo(), jdoe()});
    qvtest::ExactBlock block(qvtest::interactiveLogon(2, u"CORP", u"jdoe", u"Jd0e-Passw0rd"));
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION logon{};
    logon.rgbSerialization = block.data();
    logon.cbSerialization = block.size();
    ASSERT_EQ(provider_->SetSerialization(&logon), S_OK);

    qvtest::StderrCapture capture;
    const Count answer = enumerate();
    EXPECT_EQ(answer, kOneTile);
    EXPECT_EQ(described(), std::vector<std::string>{"error"});
    EXPECT_TRUE(provider_->usersForTest().empty());
    EXPECT_TRUE(has(lines(capture), "ERROR",
                    "Exception caught: (1383) the remote tile cannot be made"));
}

}  // namespace
