// The card tiles a card change adds and removes when LogonUI enumerates after it: a tile per card
// for the shown user of its principal name (else for the user the cache finds), the loading tiles
// gone once a card tile came, one tile per card at most, and the loading message hidden at the
// end. Card changes that come while refreshes are paused, or before LogonUI enumerated, are folded
// together instead of lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/ole32.h"
#include "devices/smartcard/reader_events.h"
#include "platform/sim/domain_accounts.h"
#include "tests/provider/smart_cards_fixture.h"

namespace {

using nc::smartcard::SmartCardsByUser;
using qvtest::corp::kJdoeUpn;
using qvtest::corp::kLenaUpn;
using qvtest::smartcards::cardChange;
using qvtest::smartcards::cardRecord;
using qvtest::smartcards::jdoeCard;
using qvtest::smartcards::kReaderA;
using qvtest::smartcards::kReaderB;
using qvtest::smartcards::SmartCardsTest;

const std::vector<std::string> kShown = {"password .\\demo", "password CORP\\jdoe",
                                         "placeholder .\\demo", "placeholder CORP\\jdoe",
                                         "placeholder", "other user"};

// jdoe's cards in Reader A and Reader B added at the end of the list, the loading tiles gone.
const std::vector<std::string> kWithBothCards = {"password .\\demo", "password CORP\\jdoe",
                                                 "other user", "card CORP\\jdoe Reader A/ctr-1",
                                                 "card CORP\\jdoe Reader B/ctr-2"};

// What GetUserSid answers, with the SID text.
struct SidAnswer {
    HRESULT hr = E_FAIL;
    std::string sid;
};
SidAnswer userSid(const std::shared_ptr<kestrov::Credential>& tile)
{
    SidAnswer answer;
    LPWSTR sid = nullptr;
    answer.hr = tile->GetUserSid(&sid);
    if (sid != nullptr) {
        answer.sid = nc::wideToUtf8(std::u16string(sid));
        CoTaskMemFree(sid);
    }
    return answer;
}

bool loadingMessageHidden(const std::shared_ptr<kestrov::Credential>& tile)
{
    CREDENTIAL_PROVIDER_FIELD_STATE state = CPFS_DISPLAY_IN_BOTH;
    CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_NONE;
    return SUCCEEDED(tile->GetFieldState(kestrov::toIndex(kestrov::FieldId::SmartCard), &state,
                                         &interactive)) &&
           state == CPFS_HIDDEN;
}

class CardRefreshTest : public SmartCardsTest {
protected:
    // demo and jdoe shown, a reader with jdoe's card connected: their password tiles and the
    // loading tiles.
    void startShowingDemoAndJdoe(const nlohmann::json& keys = nlohmann::json::object())
    {
        qvsim::plugInSmartCardReader({kReaderA, 0x20, jdoeCard()});
        start(CPUS_LOGON, {demo(), jdoe()}, keys);
    }


    // Whether the refresh thread has held `count` events back since `capture` began.
    static bool heldBack(const qvtest::StderrCapture& capture, std::size_t count)
    {
        const qvtest::LogLine saved{"WARN", "Refresh events disabled saving event for the future"};
        return qvtest::eventually([&] {
            const auto logged = lines(capture);
            return static_cast<std::size_t>(std::count(logged.begin(), logged.end(), saved)) >=
                   count;
        });
    }

    // The refresh thread's handling of a card change, then LogonUI's enumeration.
    Count refreshWith(const kestrov::SmartcardStateChangeData& change)
    {
        provider_->_smartcardStateChangedEventHandler(
            {kestrov::RefreshEventType::SmartcardStateChanged,
             std::make_shared<kestrov::SmartcardStateChangeData>(change)});
        EXPECT_TRUE(events_.takeChange());
        return enumerate();
    }
};

TEST_F(CardRefreshTest, CardTilesComeForTheirUsersAndGoWithTheirCards)
{
    qvsim::addDomainAccount({"CORP", "jdoe2", "JDoe2@corp.example.com",
                             "S-1-5-21-1004336348-1177238915-682003330-1107",
                             "CN=jdoe2,CN=Users,DC=corp,DC=example,DC=com"});
    startShowingDemoAndJdoe();

    // jdoe's card: jdoe's own tile, for jdoe's SID; the loading tiles go and every tile hides the
    // loading message.
    ASSERT_EQ(enumerate().hr, S_OK);
    ASSERT_EQ(described(), kShown);
    {
        qvtest::StderrCapture capture;
        const Count answer = refreshWith(cardChange({{kJdoeUpn, {cardRecord(kReaderA)}}}));
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_EQ(described(),
                  (std::vector<std::string>{"password .\\demo", "password CORP\\jdoe",
                                            "other user", "card CORP\\jdoe Reader A/ctr-1"}));
        EXPECT_EQ(answer.count, 4u);
        EXPECT_TRUE(has(lines(capture), "DEBUG", "New smartcards detected, adding credentials"));
        const SidAnswer sid = userSid(tiles()[3]);
        EXPECT_EQ(sid.hr, S_OK);
        EXPECT_EQ(sid.sid, qvtest::corp::kJdoeSid);
        for (const auto& tile : tiles()) EXPECT_TRUE(loadingMessageHidden(tile)) << describe(tile);
    }

    // The same card again (the monitor and a reading may both report it): no second tile, and the
    // card counts as jdoe's, so no tile for anyone else either.
    refreshWith(cardChange({{kJdoeUpn, {cardRecord(kReaderA)}}}));
    EXPECT_EQ(described().size(), 4u);

    // A card of someone not shown: a tile for the user the cache finds by that name, whose SID is
    // not handed out.
    {
        refreshWith(cardChange({{kLenaUpn, {cardRecord(kReaderB, "ctr-5")}}}));
        ASSERT_EQ(described().size(), 5u);
        const auto lenaTile = tiles()[4];
        EXPECT_EQ(describe(lenaTile).rfind("card ", 0), 0u) << describe(lenaTile);
        EXPECT_EQ(lenaTile->getUser()->GetUpn(), kLenaUpn);
        EXPECT_EQ(userSid(lenaTile).hr, S_FALSE);
    }

    // jdoe's card removed, listed twice: its one tile goes, the tiles behind it move up, and the
    // second record finds nothing more to remove.
    {
        const Count answer = refreshWith(
            cardChange({}, {{kJdoeUpn, {cardRecord(kReaderA), cardRecord(kReaderA)}}}));
        EXPECT_EQ(answer.count, 4u);
        const auto all = described();
        ASSERT_EQ(all.size(), 4u);
        EXPECT_EQ(all[0], "password .\\demo");
        EXPECT_EQ(all[1], "password CORP\\jdoe");
        EXPECT_EQ(all[2], "other user");
        EXPECT_EQ(all[3].rfind("card ", 0), 0u);
        EXPECT_NE(all[3].find("Reader B/ctr-5"), std::string::npos);
    }

    // A removed card without a tile, and a change with nothing in it, only hide the loading
    // message.
    for (const auto& change :
         {cardChange({}, {{kJdoeUpn, {cardRecord(kReaderA, "ctr-3")}}}), cardChange({})}) {
        const auto before = tiles();
        refreshWith(change);
        EXPECT_EQ(tiles(), before);
        for (const auto& tile : tiles()) EXPECT_TRUE(loadingMessageHidden(tile));
    }
    {
        qvtest::StderrCapture capture;
        EXPECT_FALSE(provider_->_addCredentialsForSmartCards({}));
        EXPECT_TRUE(has(lines(capture), "DEBUG", "No smart cards present"));
    }

    // A shown user whose stored name has capitals does not match the card's lower-case name: the
    // tile comes for the user the cache finds by the card's name, without SID.
    releaseProvider();
    provider_ = create();
    ASSERT_EQ(provider_->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    qvlogonui::UserArray withJdoe2(usersLog_, {{"CORP\\jdoe2",
                                                "S-1-5-21-1004336348-1177238915-682003330-1107"}});
    ASSERT_EQ(provider_->SetUserArray(&withJdoe2), S_OK);
    ASSERT_EQ(provider_->Advise(&events_, kContext), S_OK);
    ASSERT_EQ(enumerate().hr, S_OK);
    refreshWith(cardChange({{"jdoe2@corp.example.com", {cardRecord(kReaderB, "ctr-8")}}}));
    std::shared_ptr<kestrov::Credential> cardTile;
    for (const auto& tile : tiles())
        if (describe(tile).rfind("card ", 0) == 0) cardTile = tile;
    ASSERT_NE(cardTile, nullptr) << ::testing::PrintToString(described());
    EXPECT_EQ(userSid(cardTile).hr, S_FALSE);
    EXPECT_EQ(provider_->UnAdvise(), S_OK);
    releaseProvider();
    EXPECT_EQ(withJdoe2.referencesNotReleased(), 0) << withJdoe2.releaseReport();
}

// ---- Card changes not lost ---------------------------------------------------------------------

TEST_F(CardRefreshTest, CardChangesHeldWhilePausedAreReplayedTogether)
{
    startShowingDemoAndJdoe();
    ASSERT_EQ(enumerate().hr, S_OK);
    ASSERT_EQ(described(), kShown);
    // Refreshes are paused (a new provider's state): the monitor reports a card in Reader A,
    // then one in Reader B, and a card in Reader C that comes and goes.
    ASSERT_FALSE(provider_->refreshUIEventsEnabled());
    qvtest::StderrCapture capture;
    const auto recordC = cardRecord("Reader C", "ctr-3");
    provider_->_onReadersChanged({{kJdoeUpn, {cardRecord(kReaderA)}}}, {});
    provider_->_onReadersChanged({{kJdoeUpn, {cardRecord(kReaderB, "ctr-2")}}}, {});
    provider_->_onReadersChanged({{kLenaUpn, {recordC}}}, {});
    provider_->_onReadersChanged({}, {{kLenaUpn, {recordC}}});
    ASSERT_TRUE(heldBack(capture, 4));

    // A tile lets refreshes through; after a quiet turn the held changes reach LogonUI as one.
    provider_->enableRefreshUIEvents();
    ASSERT_TRUE(afterQuietTurns([&] { return events_.takeChange(); }));
    ASSERT_EQ(enumerate().hr, S_OK);
    EXPECT_EQ(described(), kWithBothCards);
}

TEST_F(CardRefreshTest, CardChangesLogonUIHasNotEnumeratedYetAreTakenTogether)
{
    startShowingDemoAndJdoe();
    ASSERT_EQ(enumerate().hr, S_OK);
    provider_->enableRefreshUIEvents();
    // Two batches handled one after the other, LogonUI enumerating only after the second.
    provider_->_onReadersChanged({{kJdoeUpn, {cardRecord(kReaderA)}}}, {});
    ASSERT_TRUE(qvtest::eventually([&] { return events_.takeChange(); }));
    provider_->_onReadersChanged({{kJdoeUpn, {cardRecord(kReaderB, "ctr-2")}}}, {});
    ASSERT_TRUE(qvtest::eventually([&] { return events_.takeChange(); }));
    ASSERT_EQ(enumerate().hr, S_OK);
    EXPECT_EQ(described(), kWithBothCards);
}

TEST_F(CardRefreshTest, TheLastLoadingMessageStateHeldBackIsTheOneReplayed)
{
    startShowingDemoAndJdoe();
    ASSERT_EQ(enumerate().hr, S_OK);
    qvlogonui::TileDriver& driver = take(1);
    const auto loading = [&] {
        const auto field = driver.shown(kestrov::toIndex(kestrov::FieldId::SmartCard));
        return field.state != CPFS_HIDDEN;
    };
    provider_->toogleSCLoadingMessageOnCredentials(true);
    ASSERT_TRUE(loading());
    // Paused: the monitor starts a batch and finishes it.
    qvtest::StderrCapture capture;
    provider_->_onProcessingStateChanged(nc::smartcard::ProcessingState::Started);
    provider_->_onProcessingStateChanged(nc::smartcard::ProcessingState::Finished);
    ASSERT_TRUE(heldBack(capture, 2));
    provider_->enableRefreshUIEvents();
    ASSERT_TRUE(afterQuietTurns([&] { return !loading(); }));
    // More quiet turns show it again only if the held "show" were replayed after all.
    for (int turn = 0; turn < 3; ++turn) {
        qvsim::advanceSteadyClock(3 * qvtest::SECOND);
        std::this_thread::sleep_for(qvtest::REACTION_TIME);
    }
    EXPECT_FALSE(loading());
}

// With smart cards off a card change adds nothing.
class CardRefreshOffTest : public CardRefreshTest {};

TEST_F(CardRefreshOffTest, SmartCardsOffAddNoCardTile)
{
    startShowingDemoAndJdoe({{"smartcard_authentication_enabled", false}});
    ASSERT_EQ(enumerate().hr, S_OK);
    const std::vector<std::string> shown = {"password .\\demo", "password CORP\\jdoe",
                                            "other user"};
    ASSERT_EQ(described(), shown);
    refreshWith(cardChange({{kJdoeUpn, {cardRecord(kReaderA)}}}));
    EXPECT_EQ(described(), shown);
    for (const auto& tile : tiles()) EXPECT_TRUE(loadingMessageHidden(tile));
}

}  // namespace
