// The simulated LSA's certificate logons against the cards in the machine's readers: the PIN tries
// a card counts (a wrong PIN costs one, the last one blocks the card, the right PIN restores the
// limit) and keeps with its insertion, the PIN lengths its driver takes (a PIN outside them costs
// none), a reader without card, the account states a card logon
// minds, the statuses' system texts, and the reader and container in the record of calls.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/lsa_logon.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/lsa.h"
#include "platform/sim/smartcard.h"
#include "platform/text.h"
#include "tests/platform/simulated_lsa_fixture.h"
#include "tests/support/corp_machine.h"
#include "tools/testcerts/certificate_maker.h"

namespace {

using qvtest::Bytes;
using qvtest::kOk;
using qvtest::kPin;
using qvtest::Result;

constexpr const char* kReaderA = "Reader A";
constexpr const char16_t* kRightPin = u"1234";
constexpr const char16_t* kWrongPin = u"9876";

class CardLogonTest : public qvtest::SimulatedLsa {
protected:
    void SetUp() override
    {
        SimulatedLsa::SetUp();
        insertJdoesCard(kReaderA);
        qvsim::clearLsaCalls();
    }

    // A certificate logon naming `reader` and `container`.
    Result logOnWithCard(const std::u16string& pin, const std::string& reader = kReaderA,
                         const std::u16string& container = u"ctr-1", std::uint32_t messageType = 13)
    {
        return logOn(certificateLogon(pin, container, messageType, qvplatform::toWide(reader)));
    }
};

TEST_F(CardLogonTest, AWrongPinCostsATryTheLastOneBlocksTheCardAndTheRightPinRestoresTheLimit)
{
    const struct {
        const char* what;
        const char16_t* pin;
        std::uint32_t messageType;
        NTSTATUS status;
        std::uint32_t triesLeft;
    } steps[] = {
        {"right PIN", kRightPin, 13, kOk, 3},
        {"right PIN, unlock", kRightPin, 15, kOk, 3},
        {"wrong PIN", kWrongPin, 13, STATUS_SMARTCARD_WRONG_PIN, 2},
        {"right PIN after one wrong one", kRightPin, 13, kOk, 3},
        {"wrong PIN", kWrongPin, 13, STATUS_SMARTCARD_WRONG_PIN, 2},
        {"wrong PIN, unlock", kWrongPin, 15, STATUS_SMARTCARD_WRONG_PIN, 1},
        {"right PIN after two wrong ones", kRightPin, 13, kOk, 3},
        {"wrong PIN", kWrongPin, 13, STATUS_SMARTCARD_WRONG_PIN, 2},
        {"wrong PIN again", u"0000", 13, STATUS_SMARTCARD_WRONG_PIN, 1},
        {"wrong PIN, the last try", kWrongPin, 13, STATUS_SMARTCARD_CARD_BLOCKED, 0},
        {"right PIN on the blocked card", kRightPin, 13, STATUS_SMARTCARD_CARD_BLOCKED, 0},
        {"wrong PIN on the blocked card", kWrongPin, 15, STATUS_SMARTCARD_CARD_BLOCKED, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(logOnWithCard(step.pin, kReaderA, u"ctr-1", step.messageType), (Result{step.status, 0}));
        EXPECT_EQ(qvsim::smartCardPinTriesLeft(kReaderA), step.triesLeft);
    }

    // Each logon is recorded with the reader and container it named, the user once the card gave
    // the certificate; never the PIN.
    const auto calls = qvsim::lsaCalls();
    ASSERT_EQ(calls.size(), std::size(steps));
    EXPECT_EQ(calls[0], (qvsim::LsaCall{"LsaLogonUser", qvtest::kTestPackageId, 13, "", qvtest::corp::kJdoeUpn, 0, 0,
                                        kReaderA, "ctr-1"}));
    EXPECT_EQ(calls[2], (qvsim::LsaCall{"LsaLogonUser", qvtest::kTestPackageId, 13, "", "",
                                        static_cast<std::uint32_t>(STATUS_SMARTCARD_WRONG_PIN), 0, kReaderA,
                                        "ctr-1"}));
    for (const auto& call : calls)
        for (const std::string& text : {call.domain, call.user, call.reader, call.container})
            for (const char* secret : {"1234", "9876"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// The tries are the card's in its reader: another card counts its own, a card taken out hands
// back the tries it had left, and a card put in again comes with the tries it is put in with.
TEST_F(CardLogonTest, TheTriesStayWithTheCardInTheReader)
{
    insertJdoesCard("Reader B");
    EXPECT_EQ(logOnWithCard(kWrongPin), (Result{STATUS_SMARTCARD_WRONG_PIN, 0}));
    EXPECT_EQ(logOnWithCard(kWrongPin), (Result{STATUS_SMARTCARD_WRONG_PIN, 0}));
    EXPECT_EQ(qvsim::smartCardPinTriesLeft(kReaderA), 1u);
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader B"), 3u);
    EXPECT_EQ(logOnWithCard(kRightPin, "Reader B"), (Result{kOk, 0}));

    // Taken out, the card hands back the tries it had left: put back, it still has one. A card
    // put in anew comes with its own.
    const qvsim::SmartCard takenOut = qvsim::removeSmartCard(kReaderA);
    EXPECT_EQ(takenOut.pinTriesLeft, 1u);
    EXPECT_EQ(qvsim::smartCardPinTriesLeft(kReaderA), std::nullopt);
    qvsim::insertSmartCard(kReaderA, takenOut);
    EXPECT_EQ(qvsim::smartCardPinTriesLeft(kReaderA), 1u);
    EXPECT_EQ(logOnWithCard(kWrongPin), (Result{STATUS_SMARTCARD_CARD_BLOCKED, 0}));
    EXPECT_EQ(qvsim::removeSmartCard(kReaderA).pinTriesLeft, 0u);
    qvsim::insertSmartCard(kReaderA, jdoesCard());
    EXPECT_EQ(qvsim::smartCardPinTriesLeft(kReaderA), 3u);

    const struct {
        const char* what;
        std::uint32_t limit;
        std::uint32_t left;
        const char16_t* pin;
        NTSTATUS status;
        std::uint32_t leftAfter;
    } cards[] = {
        {"put in blocked", 3, 0, kRightPin, STATUS_SMARTCARD_CARD_BLOCKED, 0},
        {"put in with its last try", 5, 1, kWrongPin, STATUS_SMARTCARD_CARD_BLOCKED, 0},
        {"a limit of 5, 2 left", 5, 2, kWrongPin, STATUS_SMARTCARD_WRONG_PIN, 1},
        {"a limit of 5, 2 left, the right PIN", 5, 2, kRightPin, kOk, 5},
    };
    for (const auto& c : cards) {
        SCOPED_TRACE(c.what);
        qvsim::SmartCard card = jdoesCard();
        card.pinTryLimit = c.limit;
        card.pinTriesLeft = c.left;
        qvsim::removeSmartCard(kReaderA);
        qvsim::insertSmartCard(kReaderA, card);
        EXPECT_EQ(logOnWithCard(c.pin), (Result{c.status, 0}));
        EXPECT_EQ(qvsim::smartCardPinTriesLeft(kReaderA), c.leftAfter);
    }

    // More tries left than the card allows is a mistake of the test, refused before anything
    // changes.
    qvsim::SmartCard overfull = jdoesCard();
    overfull.pinTriesLeft = 4;
    EXPECT_THROW(qvsim::insertSmartCard("Reader B", overfull), std::invalid_argument);
    EXPECT_THROW(qvsim::plugInSmartCardReader({"Reader C", 0x20, overfull}), std::invalid_argument);
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader B"), 3u);
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader C"), std::nullopt);
}

// The card's driver takes PINs of the card's lengths only (4 to 16 unless the card says): a PIN
// shorter or longer never reaches the card, is answered as a wrong PIN and uses no try, whatever
// tries are left. A card whose bounds admit a PIN counts it as any other.
TEST_F(CardLogonTest, APinOutsideTheCardsLengthBoundsUsesNoTry)
{
    const std::u16string twentyFiveDigits = u"4810273659102846375019283";
    const struct {
        const char* what;
        std::size_t shortest;
        std::size_t longest;
        std::uint32_t left;
        std::u16string pin;
        NTSTATUS status;
        std::uint32_t leftAfter;
    } cases[] = {
        {"empty", 4, 16, 3, u"", STATUS_SMARTCARD_WRONG_PIN, 3},
        {"three characters", 4, 16, 3, u"123", STATUS_SMARTCARD_WRONG_PIN, 3},
        {"17 characters", 4, 16, 3, u"12341234123412341", STATUS_SMARTCARD_WRONG_PIN, 3},
        {"25 digits", 4, 16, 3, twentyFiveDigits, STATUS_SMARTCARD_WRONG_PIN, 3},
        {"25 digits, the last try left", 4, 16, 1, twentyFiveDigits, STATUS_SMARTCARD_WRONG_PIN, 1},
        {"25 digits, blocked", 4, 16, 0, twentyFiveDigits, STATUS_SMARTCARD_WRONG_PIN, 0},
        {"four characters, wrong", 4, 16, 3, kWrongPin, STATUS_SMARTCARD_WRONG_PIN, 2},
        {"16 characters, wrong", 4, 16, 3, u"1234123412341234", STATUS_SMARTCARD_WRONG_PIN, 2},
        {"the right PIN at the card's shortest", 4, 4, 2, kRightPin, kOk, 3},
        {"25 digits where the card takes up to 32", 4, 32, 3, twentyFiveDigits, STATUS_SMARTCARD_WRONG_PIN, 2},
        {"25 digits where the card takes up to 32, the last try", 4, 32, 1, twentyFiveDigits,
         STATUS_SMARTCARD_CARD_BLOCKED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qvsim::SmartCard card = jdoesCard();
        card.pinMinLength = c.shortest;
        card.pinMaxLength = c.longest;
        card.pinTriesLeft = c.left;
        qvsim::removeSmartCard(kReaderA);
        qvsim::insertSmartCard(kReaderA, card);
        EXPECT_EQ(logOnWithCard(c.pin), (Result{c.status, 0}));
        EXPECT_EQ(qvsim::smartCardPinTriesLeft(kReaderA), c.leftAfter);
    }

    // Bounds that admit no PIN, or leave out the card's own, are a mistake of the test, refused
    // before anything changes.
    qvsim::SmartCard reversed = jdoesCard();
    reversed.pinMinLength = 9;
    reversed.pinMaxLength = 8;
    qvsim::SmartCard longPin = jdoesCard();
    longPin.pin = "12341234123412341";
    qvsim::plugInSmartCardReader({"Reader B", 0x20, std::nullopt});
    for (const qvsim::SmartCard& card : {reversed, longPin}) {
        EXPECT_THROW(qvsim::insertSmartCard("Reader B", card), std::invalid_argument);
        EXPECT_THROW(qvsim::plugInSmartCardReader({"Reader C", 0x20, card}), std::invalid_argument);
    }
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader B"), std::nullopt);
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader C"), std::nullopt);
}

TEST_F(CardLogonTest, AReaderWithoutCardAnswersNoCardAndCountsNothing)
{
    qvsim::plugInSmartCardReader({"Empty reader", 0x20, std::nullopt});
    insertJdoesCard("Reader B");
    qvsim::unplugSmartCardReader("Reader B");
    const struct {
        const char* what;
        const char* reader;
        const char16_t* pin;
    } cases[] = {
        {"an empty reader", "Empty reader", kRightPin},
        {"a reader unplugged with its card", "Reader B", kRightPin},
        {"a reader the machine never had", "Reader Z", kWrongPin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(logOnWithCard(c.pin, c.reader), (Result{STATUS_SMARTCARD_NO_CARD, 0}));
        EXPECT_EQ(qvsim::lsaCalls().back().reader, c.reader);
        EXPECT_EQ(qvsim::smartCardPinTriesLeft(c.reader), std::nullopt);
    }
    qvsim::removeSmartCard(kReaderA);
    EXPECT_EQ(logOnWithCard(kRightPin), (Result{STATUS_SMARTCARD_NO_CARD, 0}));
    qvsim::insertSmartCard(kReaderA, jdoesCard());
    EXPECT_EQ(logOnWithCard(kRightPin), (Result{kOk, 0}));
}

// Of the account's states only a disabled account keeps a card out: the password's state is no
// matter for a logon without password.
TEST_F(CardLogonTest, OnlyADisabledAccountRefusesACardLogon)
{
    const struct {
        const char* name;
        qvsim::PasswordState state;
        bool enabled;
        Result expected;
    } accounts[] = {
        {"mchange", qvsim::PasswordState::MustChange, true, {kOk, 0}},
        {"required", qvsim::PasswordState::ChangeRequired, true, {kOk, 0}},
        {"expired", qvsim::PasswordState::Expired, true, {kOk, 0}},
        {"disabled", qvsim::PasswordState::Normal, false, {STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED}},
    };
    qvsim::SmartCard card = jdoesCard();
    card.certificates.clear();
    for (std::size_t i = 0; i < std::size(accounts); ++i) {
        const auto& account = accounts[i];
        const std::string upn = std::string(account.name) + "@corp.example.com";
        qvsim::addDomainAccount({qvtest::corp::kFlat, account.name, upn,
                                 "S-1-5-21-1004336348-1177238915-682003330-" + std::to_string(1300 + i),
                                 "", "Pa55w0rd", account.state, account.enabled});
        card.certificates.push_back(
            {qvtestcerts::makeUserCertificateDer(account.name, upn), "ctr-" + std::string(account.name)});
    }
    qvsim::plugInSmartCardReader({"Reader B", 0x20, card});
    for (const auto& account : accounts) {
        SCOPED_TRACE(account.name);
        EXPECT_EQ(logOnWithCard(kRightPin, "Reader B", qvplatform::toWide("ctr-" + std::string(account.name))),
                  account.expected);
    }
}

// The texts a caller shows for the card statuses, read as the module reads a status's text: its
// Win32 error through LsaNtStatusToWinError, then the system's message with ntdll's.
TEST(CardLogonStatuses, HaveTheirWin32ErrorsAndSystemTexts)
{
    const struct {
        NTSTATUS status;
        ULONG error;
        const char* text;
    } cases[] = {
        {STATUS_SMARTCARD_WRONG_PIN, 0x8010006Bu, "The card cannot be accessed because the wrong PIN was presented.\r\n"},
        {STATUS_SMARTCARD_CARD_BLOCKED, 0x8010006Cu,
         "The card cannot be accessed because the maximum number of PIN entry attempts has been reached.\r\n"},
        {STATUS_SMARTCARD_NO_CARD, 0x8010000Cu,
         "The operation requires a Smart Card, but no Smart Card is currently in the device.\r\n"},
    };
    const HMODULE ntdll = LoadLibraryW(u"NTDLL.DLL");
    ASSERT_NE(ntdll, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LsaNtStatusToWinError(c.status), c.error);
        LPWSTR text = nullptr;
        const DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM, ntdll,
            LsaNtStatusToWinError(c.status), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(qvplatform::toUtf8(std::u16string(text, length)), c.text);
        LocalFree(text);
    }
    EXPECT_TRUE(FreeLibrary(ntdll));
}

}  // namespace
