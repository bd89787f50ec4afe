// The default tile with smart cards: for the last user's smart-card method, the tile of the card
// that user signed in with last (or the user's loading tile, whichever comes first), else the
// user's first tile with that method; after a card change the smart-card method whatever the
// preference.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "storage/data_store.h"
#include "storage/preferences.h"
#include "storage/smart_cards_table.h"
#include "tests/provider/smart_cards_fixture.h"

namespace {

using qvtest::corp::kJdoeUpn;
using qvtest::smartcards::cardChange;
using qvtest::smartcards::cardRecord;
using qvtest::smartcards::jdoeCard;
using qvtest::smartcards::kReaderA;
using qvtest::smartcards::kReaderB;
using qvtest::smartcards::SmartCardsTest;

class CardDefaultTileTest : public SmartCardsTest {
protected:
    void SetUp() override
    {
        SmartCardsTest::SetUp();
        qvsim::plugInSmartCardReader({kReaderA, 0x20, jdoeCard("ctr-1")});
        qvsim::plugInSmartCardReader({kReaderB, 0x20, jdoeCard("ctr-2")});
        start(CPUS_LOGON, {demo(), jdoe()});
        // jdoe signed in last on this machine.
        nc::Preferences().SetLastAuthenticatedUserSid(qvtest::corp::kJdoeSid);
    }

    void preferMethod(nc::LastUsedAuthenticationMethod method)
    {
        nc::Preferences("jdoe").SetLastUsedAuthenticationMethod(method);
    }

    // The description of the default tile a full enumeration names.
    std::string fullEnumerationDefault()
    {
        const Count answer = enumerate();
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_EQ(answer.autoLogon, FALSE);
        return described().at(answer.defaultTile);
    }

    // The description of the default tile after the cards of Reader A and Reader B came (Reader
    // A's tile first in the list).
    std::string defaultAfterBothCards()
    {
        fullEnumerationDefault();
        provider_->_smartcardStateChangedEventHandler(
            {kestrov::RefreshEventType::SmartcardStateChanged,
             std::make_shared<kestrov::SmartcardStateChangeData>(cardChange(
                 {{kJdoeUpn, {cardRecord(kReaderA, "ctr-1"), cardRecord(kReaderB, "ctr-2")}}}))});
        const Count answer = enumerate();
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_EQ(answer.autoLogon, FALSE);
        EXPECT_EQ(described(),
                  (std::vector<std::string>{"password .\\demo", "password CORP\\jdoe",
                                            "other user", "card CORP\\jdoe Reader A/ctr-1",
                                            "card CORP\\jdoe Reader B/ctr-2"}));
        return described().at(answer.defaultTile);
    }
};

TEST_F(CardDefaultTileTest, TheCardUsedLastWinsForTheSmartCardMethod)
{
    preferMethod(nc::kPassword);
    EXPECT_EQ(fullEnumerationDefault(), "password CORP\\jdoe");

    // No card recorded: the user's first tile with the method.
    preferMethod(nc::kSmartcard);
    EXPECT_EQ(fullEnumerationDefault(), "placeholder CORP\\jdoe");
    EXPECT_EQ(defaultAfterBothCards(), "card CORP\\jdoe Reader A/ctr-1");

    // What a sign-in with the card of Reader B left.
    const nc::SmartCardRow used{kReaderB, qvtest::smartcards::kCard,
                                qvtest::smartcards::kCardProvider, "ctr-2", "", false};
    {
        nc::DataStore store;
        nc::SmartCardsTable table(store, kJdoeUpn);
        table.SetSmartcard(used);
        table.UpdateLastTimeUsed(used);
    }
    // Only loading tiles shown: jdoe's stands for the card.
    EXPECT_EQ(fullEnumerationDefault(), "placeholder CORP\\jdoe");
    // With both card tiles: that card's, although the other comes first.
    EXPECT_EQ(defaultAfterBothCards(), "card CORP\\jdoe Reader B/ctr-2");

    // After a card change the smart-card method counts, whatever the preference.
    preferMethod(nc::kPassword);
    EXPECT_EQ(defaultAfterBothCards(), "card CORP\\jdoe Reader B/ctr-2");
}

}  // namespace
