// The enumeration of a Remote Desktop session that handed in a serialization: a client's card
// logon gives one loading tile without user (its reading takes the client's card), a known user's
// password logon one Remote Desktop tile for that user, anything else the tile of typed users.
// The password logon serves one enumeration. A client's PIN that came without its card serves
// only the card of the reader connected when it came.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "credentials/smart_card_credential.h"
#include "platform/sim/sessions.h"
#include "tests/provider/smart_cards_fixture.h"
#include "tests/support/packed_lsa_buffers.h"

namespace {

using qvtest::LogLine;
using qvtest::smartcards::cardChange;
using qvtest::smartcards::cardRecord;
using qvtest::smartcards::jdoeCard;
using qvtest::smartcards::kReaderA;
using qvtest::smartcards::kReaderB;
using qvtest::smartcards::SmartCardsTest;

const LogLine kRemote{"INFO", "Remote Session Connection"};
const LogLine kUnrecognized{"WARN", "RDP connection couln't recognize credentials"};

class RemoteSessionTilesTest : public SmartCardsTest {
protected:
    void SetUp() override
    {
        SmartCardsTest::SetUp();
        qvsim::Session session;
        session.remote = true;
        qvsim::setSession(session);
        qvsim::plugInSmartCardReader({kReaderA, 0x20, jdoeCard()});
    }

    // A provider of the session that was handed `bytes`.
    void startWith(const qvtest::Bytes& bytes)
    {
        start(CPUS_LOGON, {demo(), jdoe()});
        hand(bytes);
    }

    // The provider gone, and another one, as LogonUI makes it for the next connection, handed
    // `bytes`.
    void restartWith(const qvtest::Bytes& bytes)
    {
        provider_->UnAdvise();
        releaseProvider();
        provider_ = create();
        ASSERT_NE(provider_, nullptr);
        ASSERT_EQ(provider_->SetUsageScenario(CPUS_LOGON, 0), S_OK);
        ASSERT_EQ(provider_->SetUserArray(users_.get()), S_OK);
        ASSERT_EQ(provider_->Advise(&events_, kContext), S_OK);
        hand(bytes);
    }

    void hand(const qvtest::Bytes& bytes)
    {
        qvtest::ExactBlock block(bytes);
        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION logon{};
        logon.rgbSerialization = block.data();
        logon.cbSerialization = block.size();
        ASSERT_EQ(provider_->SetSerialization(&logon), S_OK);
    }
};

TEST_F(RemoteSessionTilesTest, ACardLogonGivesOneLoadingTileWithoutUser)
{
    const qvtest::CspNames card{u"Corp Card", u"Reader A", u"ctr-1", u"Corp Provider"};
    startWith(qvtest::certificateLogon(13, u"Pin-Xq7", &card));
    qvtest::StderrCapture capture;
    const Count answer = enumerate();
    EXPECT_EQ(answer, kOneTile);
    EXPECT_EQ(described(), std::vector<std::string>{"placeholder"});
    const auto logged = lines(capture);
    EXPECT_TRUE(has(logged, kRemote.level, kRemote.text));
    EXPECT_TRUE(has(logged, "DEBUG", "Smart card RDP scenario, show loading screen"));
    EXPECT_TRUE(has(logged, "DEBUG", "Smartcard RPD initiated login scenario monitor not running"));
}

TEST_F(RemoteSessionTilesTest, AKnownUsersPasswordLogonGivesTheRemoteDesktopTileOnce)
{
    startWith(qvtest::interactiveLogon(2, u"CORP", u"jdoe", u"Jd0e-Passw0rd"));
    {
        qvtest::StderrCapture capture;
        const Count answer = enumerate();
        EXPECT_EQ(answer, kOneTile);
        EXPECT_EQ(described(), std::vector<std::string>{"remote CORP\\jdoe"});
        EXPECT_EQ(tiles()[0]->_getTileImageId(), 100u);
        EXPECT_EQ(textOf(tiles()[0], kestrov::FieldId::Title), "Password");
        ASSERT_EQ(provider_->usersForTest().size(), 1u);
        EXPECT_EQ(provider_->usersForTest()[0], tiles()[0]->getUser());
        EXPECT_TRUE(has(lines(capture), kRemote.level, kRemote.text));
        EXPECT_FALSE(has(lines(capture), kUnrecognized.level, kUnrecognized.text));
    }

    // The next full enumeration of the session no longer has the logon's user.
    qvtest::StderrCapture capture;
    const Count again = enumerate();
    EXPECT_EQ(again, kOneTile);
    EXPECT_EQ(described(), std::vector<std::string>{"other user"});
    EXPECT_TRUE(has(lines(capture), kUnrecognized.level, kUnrecognized.text));
    EXPECT_TRUE(provider_->usersForTest().empty());
}

// A password logon whose user cannot be read, and a logon of another kind: the tile of a typed
// user, the default, with nothing submitted at once.
TEST_F(RemoteSessionTilesTest, AnUnrecognizedLogonGivesTheTileOfTypedUsers)
{
    const struct {
        const char* name;
        qvtest::Bytes logon;
        bool unreadableUser;
    } cases[] = {
        {"no user name", qvtest::interactiveLogon(2, u"CORP", u"", u"N0-Such-Pw"), true},
        {"change-password request",
         qvtest::changePasswordRequest(u"CORP", u"jdoe", u"old", u"new"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::StderrCapture capture;
        if (provider_ == nullptr)
            startWith(c.logon);
        else
            restartWith(c.logon);
        const Count answer = enumerate();
        EXPECT_EQ(answer, kOneTile);
        EXPECT_EQ(described(), std::vector<std::string>{"other user"});
        EXPECT_TRUE(provider_->usersForTest().empty());
        const auto logged = lines(capture);
        EXPECT_TRUE(has(logged, kRemote.level, kRemote.text));
        EXPECT_TRUE(has(logged, kUnrecognized.level, kUnrecognized.text));
        EXPECT_TRUE(has(logged, "INFO",
                        "Adding Other User Password credential (Id=" + tiles()[0]->getId() + ")"));
        bool intakeRefused = false;
        for (const LogLine& line : logged)
            if (line.level == "ERROR" &&
                line.text.starts_with("Unable to parse KerbInteractiveLogon structure, exception: "))
                intakeRefused = true;
        EXPECT_EQ(intakeRefused, c.unreadableUser);
    }
}

// The client sent its PIN without naming its card while "Reader A" alone was connected; jdoe's
// card in "Reader B", connected afterwards, is not the card the client meant. Its tile asks for
// its own PIN; the tile of the card in "Reader A" takes the client's.
TEST_F(RemoteSessionTilesTest, AClientsPinWithoutItsCardServesOnlyTheReaderConnectedThen)
{
    startWith(qvtest::certificateLogon(13, u"Pin-Xq7", nullptr));
    EXPECT_EQ(provider_->serializationIntakeForTest().pinReader, u"Reader A");
    qvsim::plugInSmartCardReader({kReaderB, 0x20, jdoeCard("ctr-2")});
    ASSERT_EQ(enumerate(), kOneTile);

    qvtest::StderrCapture capture;
    provider_->_smartcardStateChangedEventHandler(
        {kestrov::RefreshEventType::SmartcardStateChanged,
         std::make_shared<kestrov::SmartcardStateChangeData>(cardChange(
             {{qvtest::corp::kJdoeUpn, {cardRecord(kReaderA), cardRecord(kReaderB, "ctr-2")}}}))});
    ASSERT_TRUE(events_.takeChange());
    ASSERT_EQ(enumerate().hr, S_OK);
    kestrov::SmartCardCredential* inReaderA = nullptr;
    kestrov::SmartCardCredential* inReaderB = nullptr;
    for (const auto& tile : tiles())
        if (auto* cardTile = dynamic_cast<kestrov::SmartCardCredential*>(tile.get()))
            (cardTile->card().readerName == u"Reader A" ? inReaderA : inReaderB) = cardTile;
    ASSERT_TRUE(inReaderA != nullptr && inReaderB != nullptr)
        << ::testing::PrintToString(described());
    EXPECT_TRUE(inReaderA->_isFirstFactorCompleted());
    EXPECT_EQ(std::u16string(inReaderA->_getPin().view()), u"Pin-Xq7");
    EXPECT_FALSE(inReaderB->_isFirstFactorCompleted()) << "the PIN field is asked for";
    EXPECT_TRUE(inReaderB->_getPin().empty());
    const auto logged = lines(capture);
    EXPECT_TRUE(has(logged, "DEBUG", "Remote smart card credential with the PIN only (no NLA)"));
    EXPECT_TRUE(has(logged, "DEBUG",
                    "Remote smart card credential on another reader, the PIN will be requested"));
}

}  // namespace
