// Machine profiles' cards as the simulated LSA's certificate logon meets them: a simulated card
// with its PIN and tries, one left out of its reader until it is put in (as the user's hands put
// the session's cards), and with the pcsc-lite back end the PIN and certificates of the type of
// the card in pcscd's reader.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/lsa_logon.h"
#include "platform/sim/smartcard.h"
#include "platform/winscard.h"
#include "tests/platform/fake_pcsclite.h"
#include "tests/platform/simulated_lsa_fixture.h"
#include "tools/logonui/profile.h"

namespace {

using qvtest::kOk;
using qvtest::Result;

class ProfileCardLogonTest : public qvtest::SimulatedLsa {
protected:
    Result logOnWithCard(const std::u16string& pin, const std::u16string& reader)
    {
        return logOn(certificateLogon(pin, u"ctr-1", 13, reader));
    }
};

TEST_F(ProfileCardLogonTest, ASimulatedCardComesWithItsPinAndTriesAndMayWaitOutsideItsReader)
{
    const qvlogonui::AppliedProfile applied = qvlogonui::applyProfile(qvlogonui::parseProfile(R"({
      "smart_cards": {"readers": [
        {"name": "Reader A", "card": {"atr": "3B 02 43 43", "pin": "Jd-2468", "pin_tries": 2,
                                      "certificates": [{"upn": "jdoe@corp.example.com", "container": "ctr-1"}]}},
        {"name": "Reader B", "card": {"atr": "3B 02 43 43", "pin": "Jd-1357", "inserted": false,
                                      "certificates": [{"upn": "jdoe@corp.example.com", "container": "ctr-1"}]}}
      ]}})"));

    EXPECT_EQ(logOnWithCard(u"Jd-1357", u"Reader B"), (Result{STATUS_SMARTCARD_NO_CARD, 0}));
    EXPECT_EQ(logOnWithCard(u"Jd-1357", u"Reader A"), (Result{STATUS_SMARTCARD_WRONG_PIN, 0}));
    EXPECT_EQ(logOnWithCard(u"Jd-1357", u"Reader A"), (Result{STATUS_SMARTCARD_CARD_BLOCKED, 0}));
    EXPECT_EQ(logOnWithCard(u"Jd-2468", u"Reader A"), (Result{STATUS_SMARTCARD_CARD_BLOCKED, 0}));

    // Taken out and put back, the card has the profile's tries again.
    qvsim::removeSmartCard("Reader A");
    qvsim::insertSmartCard("Reader A", applied.readerCards.at("Reader A"));
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 2u);
    EXPECT_EQ(logOnWithCard(u"Jd-2468", u"Reader A"), (Result{kOk, 0}));
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 3u);

    qvsim::insertSmartCard("Reader B", applied.readerCards.at("Reader B"));
    EXPECT_EQ(logOnWithCard(u"Jd-1357", u"Reader B"), (Result{kOk, 0}));
}

TEST_F(ProfileCardLogonTest, PcscdsCardHasThePinAndCertificatesOfItsType)
{
    qvtest::FakePcscLite fake;
    qvlogonui::applyProfile(qvlogonui::parseProfile(R"({
      "smart_cards": {"back_end": "pcsc-lite",
        "card_types": [{"name": "Corp Card", "atr": "3B 81 80 01 51 56", "provider": "Corp Provider",
                        "pin": "Pcsc-2468",
                        "certificates": [{"upn": "jdoe@corp.example.com", "container": "ctr-1"}]}]}})"));
    qvsim::setPcscLiteLibrary(qvtest::FakePcscLite::path());
    fake.addReader("Virtual PCD 00 00", SCARD_STATE_PRESENT, {0x3B, 0x81, 0x80, 0x01, 0x51, 0x56});

    EXPECT_EQ(logOnWithCard(u"Pcsc-2469", u"Virtual PCD 00 00"), (Result{STATUS_SMARTCARD_WRONG_PIN, 0}));
    EXPECT_EQ(logOnWithCard(u"Pcsc-2468", u"Virtual PCD 00 00"), (Result{kOk, 0}));
    EXPECT_EQ(qvsim::lsaCalls().back().user, "jdoe@corp.example.com");
    EXPECT_EQ(fake.calls().openContexts, 0u);
}

}  // namespace
