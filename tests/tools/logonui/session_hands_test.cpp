// The user's hands on the machine through the session, beside a session with the sample module:
// security keys plugged, pulled out, touched (also from another thread while a request waits
// for presence) and their presence changed; the profile's cards of readers taken out and put
// back, each card with the PIN tries it had when it came out, an NFC key lifted and tapped; and
// what the machine or the session refuses.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <future>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim/security_key_core.h"
#include "platform/sim/security_keys.h"
#include "platform/sim/smartcard.h"
#include "tests/support/raised.h"
#include "tests/tools/logonui/sample_session_fixture.h"
#include "tools/logonui/session.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qvlogonui::Session;
using qvlogonui::SessionOptions;

const Bytes kSelectFidoApplet = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00, 0x00, 0x06, 0x47, 0x2F, 0x00, 0x01};
const Bytes kFido20 = {'F', 'I', 'D', 'O', '_', '2', '_', '0', 0x90, 0x00};
const Bytes kOutOfTheField = {0x6F, 0x00};

class SessionHandsTest : public qvtest::SampleSessionTest {
protected:
    void SetUp() override
    {
        SampleSessionTest::SetUp();
        for (const char* name : {"Key A", "Key B"}) {
            qvsim::SecurityKey key;
            key.name = name;
            key.presenceTimeout = std::chrono::milliseconds(0);  // a request waits for its touch
            qvsim::addSecurityKey(key);
        }
        qvsim::addSecurityKeyCredential("Key B", {"idp.example", {1, 2, 3}});
        qvsim::SecurityKey tapKey;
        tapKey.name = "Tap key";
        tapKey.transport = qvsim::SecurityKeyTransport::Card;
        qvsim::addSecurityKey(tapKey);

        qvsim::SmartCard keyCard;
        keyCard.atr = {0x3B, 0x80, 0x80, 0x01, 0x01};
        keyCard.securityKey = "Tap key";
        qvsim::SmartCard plainCard;
        plainCard.atr = {0x3B, 0x02, 0x43, 0x43};
        qvsim::plugInSmartCardReader({"NFC Reader", 0x100, keyCard});
        qvsim::plugInSmartCardReader({"Reader A", 0x20, plainCard});
        qvsim::plugInSmartCardReader({"Reader C", 0x20, std::nullopt});
        options_.readerCards = {{"NFC Reader", keyCard}, {"Reader A", plainCard}};
    }
    void TearDown() override
    {
        EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 0u);
        SampleSessionTest::TearDown();
    }

    SessionOptions options_{QV_SAMPLE_MODULE};
};

TEST_F(SessionHandsTest, KeysArePluggedPulledOutAndTouchedBetweenTheScreensSteps)
{
    serializations("logon . demo");
    Session session(options_);
    ASSERT_FALSE(session.start());
    session.unplugSecurityKey("Key A");
    EXPECT_EQ(qvsim::keys::pluggedUsbKeys(), (std::vector<std::string>{"Key B"}));
    ASSERT_TRUE(session.select(kSerializingTile));
    session.plugSecurityKey("Key A");
    EXPECT_EQ(qvsim::keys::pluggedUsbKeys(), (std::vector<std::string>{"Key B", "Key A"}));

    // Nothing waits: the touch is kept for the next request, which then needs no other.
    session.setSecurityKeyPresence("Key B", qvsim::SecurityKeyPresence::Wait);
    EXPECT_FALSE(session.touchSecurityKey("Key B"));
    qvsim::keys::Assertion assertion;
    EXPECT_EQ(qvsim::keys::getAssertion("Key B", "idp.example", {}, {{1, 2, 3}}, std::nullopt, assertion), 0);
    EXPECT_EQ(qvsim::securityKeyRequests("Key B").back().presence, qvsim::SecurityKeyPresenceEnd::Touched);

    // What the machine refuses, with its reason; nothing changes.
    const std::pair<std::function<void()>, const char*> refusals[] = {
        {[&] { session.plugSecurityKey("Key A"); }, "the security key 'Key A' is plugged in"},
        {[&] { session.unplugSecurityKey("Tap key"); }, "the security key 'Tap key' is a card, not a USB key"},
        {[&] { session.touchSecurityKey("Key Z"); }, "no security key named 'Key Z'"},
        {[&] { session.setSecurityKeyPresence("Key Z", qvsim::SecurityKeyPresence::Never); },
         "no security key named 'Key Z'"},
    };
    for (const auto& [step, reason] : refusals)
        EXPECT_EQ(std::string(qvtest::raised<std::invalid_argument>(step).what()), reason);
    EXPECT_EQ(qvsim::keys::pluggedUsbKeys(), (std::vector<std::string>{"Key B", "Key A"}));

    // The screen goes on as before.
    EXPECT_TRUE(session.type(2, u"Demo-Passw0rd"));
    ASSERT_TRUE(session.submit());
    EXPECT_EQ(session.signedInUser(), ".\\demo");
    session.unload();
    EXPECT_TRUE(session.report().clean()) << session.report().problems().front();
}

// The hands belong to the user, not to LogonUI's thread: a touch from the test's thread reaches
// the request that waits for presence on another.
TEST_F(SessionHandsTest, ATouchFromAnotherThreadServesTheRequestWaitingForIt)
{
    const Session session(options_);
    session.setSecurityKeyPresence("Key B", qvsim::SecurityKeyPresence::Wait);
    auto request = std::async(std::launch::async, [] {
        qvsim::keys::Assertion assertion;
        return qvsim::keys::getAssertion("Key B", "idp.example", {}, {{1, 2, 3}}, std::nullopt, assertion);
    });
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Key B"));
    EXPECT_TRUE(session.touchSecurityKey("Key B"));
    EXPECT_EQ(request.get(), 0);
    EXPECT_EQ(qvsim::securityKeyRequests("Key B").back().presence, qvsim::SecurityKeyPresenceEnd::Touched);
}

TEST_F(SessionHandsTest, TheProfilesCardsAreTakenOutAndPutBackAnNfcKeyLiftedAndTapped)
{
    const Session session(options_);
    EXPECT_EQ(qvsim::keys::transmitApdu("Tap key", kSelectFidoApplet), kFido20);
    session.removeCard("NFC Reader");
    EXPECT_EQ(qvsim::keys::transmitApdu("Tap key", kSelectFidoApplet), kOutOfTheField);
    session.insertCard("NFC Reader");
    EXPECT_EQ(qvsim::keys::transmitApdu("Tap key", kSelectFidoApplet), kFido20);
    // A card of its own too.
    session.removeCard("Reader A");
    session.insertCard("Reader A");

    const std::pair<std::function<void()>, const char*> refusals[] = {
        // No card of the profile's for an empty reader, or one the machine lacks.
        {[&] { session.insertCard("Reader C"); }, "the machine profile gives no card for the reader 'Reader C'"},
        {[&] { session.removeCard("Reader Z"); }, "the machine profile gives no card for the reader 'Reader Z'"},
        // The machine's own: a reader that holds its card already.
        {[&] { session.insertCard("Reader A"); }, nullptr},
    };
    for (const auto& [step, reason] : refusals) {
        const std::string message = qvtest::raised<std::invalid_argument>(step).what();
        if (reason != nullptr) {
            EXPECT_EQ(message, reason);
        }
    }
    session.removeCard("Reader A");
    EXPECT_THROW(session.removeCard("Reader A"), std::invalid_argument);  // empty now

    // pcscd's cards are out of the host's reach; the simulated readers stay as they are.
    qvsim::setSmartCardBackEnd(qvsim::SmartCardBackEnd::PcscLite);
    EXPECT_THROW(session.removeCard("NFC Reader"), std::invalid_argument);
    qvsim::setSmartCardBackEnd(qvsim::SmartCardBackEnd::Simulated);
    EXPECT_EQ(qvsim::keys::transmitApdu("Tap key", kSelectFidoApplet), kFido20);
}

// A real card keeps its PIN tries on itself: the card taken out, with the tries it had left, is
// the one the next insert of its reader puts back, not the profile's.
TEST_F(SessionHandsTest, ACardTakenOutGoesBackInWithTheTriesItHadLeft)
{
    const Session session(options_);
    // Two wrong PINs while the card was in its reader: the test puts in a card with one try left.
    qvsim::removeSmartCard("Reader A");
    qvsim::SmartCard used = options_.readerCards.at("Reader A");
    used.pinTriesLeft = 1;
    qvsim::insertSmartCard("Reader A", used);
    ASSERT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 1u);

    const qvsim::SmartCard out = session.removeCard("Reader A");
    EXPECT_EQ(out.pinTriesLeft, 1u);
    EXPECT_EQ(out.atr, used.atr);
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), std::nullopt);
    session.insertCard("Reader A");
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 1u);
    // And again: each removal hands back what the reader held.
    EXPECT_EQ(session.removeCard("Reader A").pinTriesLeft, 1u);
    session.insertCard("Reader A");
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 1u);

    // Another reader's card is still the profile's, with its full tries.
    session.removeCard("NFC Reader");
    session.insertCard("NFC Reader");
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("NFC Reader"), 3u);
}

}  // namespace
