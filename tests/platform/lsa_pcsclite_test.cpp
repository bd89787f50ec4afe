// The simulated LSA's certificate logon with the pcsc-lite back end, over the fake client library
// (fake_pcsclite.h): pcscd tells whether the named reader holds a card and its ATR, the card
// database gives that type's PIN and certificates, and no try is counted; the simulated readers
// play no part.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/lsa_logon.h"
#include "platform/sim/lsa.h"
#include "platform/sim/smartcard.h"
#include "platform/text.h"
#include "platform/winscard.h"
#include "tests/platform/fake_pcsclite.h"
#include "tests/platform/simulated_lsa_fixture.h"
#include "tests/support/corp_machine.h"
#include "tools/testcerts/certificate_maker.h"

namespace {

using qvtest::kOk;
using qvtest::Result;

const std::vector<std::uint8_t> kCorpAtr = {0x3B, 0x81, 0x80, 0x01, 0x51, 0x56};
const std::vector<std::uint8_t> kUnknownAtr = {0x3B, 0x02, 0x4F, 0x4C};
constexpr const char* kCardReader = "Virtual PCD 00 00";
constexpr const char* kEmptyReader = "Virtual PCD 00 01";
constexpr const char* kOtherCardReader = "Virtual PCD 00 02";

class PcscLiteCardLogonTest : public qvtest::SimulatedLsa {
protected:
    void SetUp() override
    {
        SimulatedLsa::SetUp();
        fake_ = std::make_unique<qvtest::FakePcscLite>();
        qvsim::setPcscLiteLibrary(qvtest::FakePcscLite::path());
        qvsim::setSmartCardBackEnd(qvsim::SmartCardBackEnd::PcscLite);
        qvsim::SmartCardType corpCard{"Corp Card", kCorpAtr, "Corp Provider"};
        corpCard.certificates = {
            {qvtestcerts::makeUserCertificateDer("jdoe", qvtest::corp::kJdoeUpn), "ctr-1"}};
        corpCard.pin = "Pcsc-2468";
        qvsim::setSmartCardTypes({corpCard});
        fake_->addReader(kCardReader, SCARD_STATE_PRESENT, kCorpAtr);
        fake_->addReader(kEmptyReader, SCARD_STATE_EMPTY, {});
        fake_->addReader(kOtherCardReader, SCARD_STATE_PRESENT, kUnknownAtr);
        qvsim::clearLsaCalls();
    }
    void TearDown() override
    {
        EXPECT_EQ(fake_->calls().openContexts, 0u);
        SimulatedLsa::TearDown();
        fake_.reset();
    }

    Result logOnWithCard(const std::u16string& pin, const std::string& reader = kCardReader,
                         const std::u16string& container = u"ctr-1")
    {
        return logOn(certificateLogon(pin, container, 13, qvplatform::toWide(reader)));
    }

    std::unique_ptr<qvtest::FakePcscLite> fake_;
};

TEST_F(PcscLiteCardLogonTest, ThePinAndCertificatesAreThoseOfTheTypeOfTheCardInPcscdsReader)
{
    EXPECT_EQ(logOnWithCard(u"Pcsc-2468"), (Result{kOk, 0}));
    EXPECT_EQ(qvsim::lsaCalls().back(),
              (qvsim::LsaCall{"LsaLogonUser", qvtest::kTestPackageId, 13, "", qvtest::corp::kJdoeUpn, 0, 0,
                              kCardReader, "ctr-1"}));
    // pcscd's cards count no tries: a wrong PIN, however often, leaves the right one working.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(logOnWithCard(u"Pcsc-2469"), (Result{STATUS_SMARTCARD_WRONG_PIN, 0}));
    EXPECT_EQ(logOnWithCard(u"Pcsc-2468"), (Result{kOk, 0}));

    const struct {
        const char* what;
        const char* reader;
        const char16_t* container;
        Result expected;
    } cases[] = {
        {"an empty reader", kEmptyReader, u"ctr-1", {STATUS_SMARTCARD_NO_CARD, 0}},
        {"a reader pcscd lacks", "Reader A", u"ctr-1", {STATUS_SMARTCARD_NO_CARD, 0}},
        {"a card of a type the database lacks", kOtherCardReader, u"ctr-1", {STATUS_LOGON_FAILURE, 0}},
        {"a container the card lacks", kCardReader, u"ctr-9", {STATUS_LOGON_FAILURE, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(logOnWithCard(u"Pcsc-2468", c.reader, c.container), c.expected);
    }
}

// The card a logon names is the one pcscd has: a simulated reader of the same name holding a card
// is no matter, and pcscd out of reach is no card.
TEST_F(PcscLiteCardLogonTest, OnlyPcscdsReadersCount)
{
    qvsim::SmartCard card;
    card.atr = kCorpAtr;
    card.certificates = {{qvtestcerts::makeUserCertificateDer("jdoe", qvtest::corp::kJdoeUpn), "ctr-1"}};
    card.pin = "Pcsc-2468";
    qvsim::plugInSmartCardReader({kEmptyReader, 0x20, card});
    EXPECT_EQ(logOnWithCard(u"Pcsc-2468", kEmptyReader), (Result{STATUS_SMARTCARD_NO_CARD, 0}));

    fake_->fail("SCardEstablishContext", static_cast<std::int64_t>(0x8010001Du));
    EXPECT_EQ(logOnWithCard(u"Pcsc-2468"), (Result{STATUS_SMARTCARD_NO_CARD, 0}));
    qvsim::setPcscLiteLibrary("libqv-no-such-pcsclite.so.1");
    EXPECT_EQ(logOnWithCard(u"Pcsc-2468"), (Result{STATUS_SMARTCARD_NO_CARD, 0}));
}

}  // namespace
