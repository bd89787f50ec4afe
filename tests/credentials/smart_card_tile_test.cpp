// The smart-card tile on the sign-in machine: what it keeps of a Remote Desktop client's card
// logon, its layout, the certificate logon it packs and hands to the simulated LSA, the one
// auto-submit with the client's credentials, the dropping of those credentials after an attempt
// that signed nobody in, the record of the card after a logon, and the password-change state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "loginflow/intervals/bypass_intervals.h"
#include "platform/lsa_logon.h"
#include "platform/sim/machine.h"
#include "platform/sim/memory.h"
#include "platform/sim/smartcard.h"
#include "storage/data_store.h"
#include "storage/preferences.h"
#include "storage/smart_cards_table.h"
#include "tests/credentials/card_tile_fixture.h"
#include "tests/support/steady_clock_driver.h"

namespace qvtest::mfa {
namespace {

using nc::LoginFlow::kAskForSecondFactor;
using nc::LoginFlow::kPasswordOnly;

const std::string kNla = "Remote smart card credential with the NLA serialization";
const std::string kPinOnlyOtherContainer =
    "Remote smart card credential with the PIN only (container not matching)";
const std::string kAnotherReader =
    "Remote smart card credential on another reader, the PIN will be requested";
const std::string kNoNla = "Remote smart card credential with the PIN only (no NLA)";
const std::string kReusing =
    "Preparing sign-in credentials for user 'CORP\\jdoe' (reusing the RDP connection serialization)";
const std::string kPacking =
    "Preparing sign-in credentials for user 'CORP\\jdoe' (Smartcard 'Corp Card' on reader "
    "'Reader A')";
const std::string kLoadingMessage = kHourglass + "Checking smart card status...";

// The lines of `log` that say what the tile kept of a client's logon.
std::vector<std::string> remoteLines(const std::vector<LogLine>& log)
{
    std::vector<std::string> found;
    for (const LogLine& line : log)
        if (line.level == "DEBUG" && line.text.rfind("Remote smart card credential", 0) == 0)
            found.push_back(line.text);
    return found;
}

bool anyLineHolds(const std::vector<LogLine>& log, const std::string& part)
{
    return std::any_of(log.begin(), log.end(), [&](const LogLine& line) {
        return line.text.find(part) != std::string::npos;
    });
}

// The certificate logon handed out names the tile's card (the manager's instance id is not
// carried) and holds `pin`.
void expectNewLogonFor(const qvlogonui::SerializationAnswer& answer, const std::u16string& pin)
{
    const auto card = packedCard(answer.block);
    ASSERT_TRUE(card.has_value());
    EXPECT_EQ(card->readerName, kJdoeCard.readerName);
    EXPECT_EQ(card->cardName, kJdoeCard.cardName);
    EXPECT_EQ(card->providerName, kJdoeCard.providerName);
    EXPECT_EQ(card->containerName, kJdoeCard.containerName);
    EXPECT_EQ(packedPin(answer.block), pin);
}

// What the tile keeps of a client's logon, laid out and submitted with the push approved. The
// client's PIN is the card's where the tile may use it, and a wrong one where the tile must ask:
// a tile that used the client's PIN there would be refused.
TEST_F(CardTileTest, ARemoteClientsLogonIsReusedOnlyForWhatMatchesTheTilesCard)
{
    enum class Handout { ClientBlock, TypedPin, ClientPin };
    struct Case {
        const char* name;
        bool serialization;
        std::optional<nc::smartcard::SmartCardInfo> client;  // none: the PIN only
        std::u16string clientPin;
        std::vector<std::string> logged;
        bool pinShown;
        Handout handout;
        // Where the intake tied the PIN of a logon that names no card.
        std::u16string pinReader = kJdoeCard.readerName;
    };
    const Case cases[] = {
        {"same reader and container", true, cardIn(u"Reader A"), kJdoePinWide, {kNla}, false,
         Handout::ClientBlock},
        {"same container, other reader", true, cardIn(u"Reader B"), u"0000", {kAnotherReader},
         true, Handout::TypedPin},
        {"same reader, other container", true, cardIn(u"Reader A", u"ctr-2"), kJdoePinWide,
         {kPinOnlyOtherContainer}, false, Handout::ClientPin},
        {"other reader and container", true, cardIn(u"Reader B", u"ctr-2"), u"0000",
         {kAnotherReader}, true, Handout::TypedPin},
        {"PIN only", true, std::nullopt, kJdoePinWide, {kNoNla}, false, Handout::ClientPin},
        {"a PIN of terminators only", true, std::nullopt, u"", {kNoNla}, true,
         Handout::TypedPin},
        {"no serialization", false, std::nullopt, u"", {}, true, Handout::TypedPin},
        // A reader connected after the logon came holds a card the client never meant.
        {"PIN only, tied to another reader", true, std::nullopt, u"0000", {kAnotherReader}, true,
         Handout::TypedPin, u"Reader B"},
        {"PIN only, no reader when it came", true, std::nullopt, u"0000", {kAnotherReader}, true,
         Handout::TypedPin, u""},
    };
    remoteSession();
    installForCards();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientLogon client =
            c.serialization ? clientLogon(c.clientPin, c.client, c.pinReader) : ClientLogon();
        StderrCapture capture;
        auto& tile = makeCardTile(jdoeWith(kAskForSecondFactor), kJdoeCard, &client);
        selectLatest(tile);
        EXPECT_EQ(remoteLines(lines(capture)), c.logged);
        EXPECT_EQ(pinShown(), c.pinShown);
        EXPECT_EQ(tile._isFirstFactorCompleted(), !c.pinShown);
        if (c.pinShown) type(tile, FieldId::Pin, kJdoePinWide);

        const SignIn signIn = submit(tile, CPUS_LOGON);
        ASSERT_EQ(signIn.answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
        EXPECT_TRUE(signIn.signedIn());
        const auto log = lines(capture);
        if (c.handout == Handout::ClientBlock) {
            EXPECT_EQ(signIn.answer.block, client.bytes()) << "the client's block, byte for byte";
            EXPECT_EQ(signIn.answer.size, client.bytes().size());
            EXPECT_EQ(signIn.answer.package, qvsim::negotiatePackageId());
            EXPECT_TRUE(has(log, "INFO", kReusing));
        } else {
            expectNewLogonFor(signIn.answer, kJdoePinWide);
            EXPECT_TRUE(has(log, "INFO", kPacking));
        }
        EXPECT_FALSE(anyLineHolds(log, kJdoePin)) << "the PIN is never logged";
    }
}

// The provider tells every card tile when the reader it tied a client's PIN to went away. Only a
// PIN the tile took through that tie goes, and the PIN field is asked for: a card in the client's
// own reader keeps what the logon naming it gave, and another reader's going takes nothing. The
// client's PIN is the card's where the tile keeps it, and a wrong one where the tile must ask.
TEST_F(CardTileTest, AReaderGoneTakesOnlyThePinTiedToIt)
{
    struct Case {
        const char* name;
        std::optional<nc::smartcard::SmartCardInfo> client;  // none: the PIN only
        std::u16string clientPin;
        std::u16string goneReader;
        bool pinShown;
    };
    // The tile that keeps the client's block comes first: the tiles are released in order at
    // the end, and each release looks for blocks still live.
    const Case cases[] = {
        {"the client's own card", cardIn(u"Reader A"), kJdoePinWide, kJdoeCard.readerName, false},
        {"the client's card in this reader, other container", cardIn(u"Reader A", u"ctr-2"),
         kJdoePinWide, kJdoeCard.readerName, false},
        {"PIN only, its reader gone", std::nullopt, u"0000", kJdoeCard.readerName, true},
        {"PIN only, another reader gone", std::nullopt, kJdoePinWide, u"Reader B", false},
    };
    remoteSession();
    installForCards();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientLogon client = clientLogon(c.clientPin, c.client);
        auto& tile = makeCardTile(jdoeWith(kAskForSecondFactor), kJdoeCard, &client);
        tile.forgetClientPinTiedTo(c.goneReader);
        selectLatest(tile);
        EXPECT_EQ(pinShown(), c.pinShown);
        EXPECT_EQ(tile._isFirstFactorCompleted(), !c.pinShown);
        if (c.pinShown) type(tile, FieldId::Pin, kJdoePinWide);
        const SignIn signIn = submit(tile, CPUS_LOGON);
        ASSERT_EQ(signIn.answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
        EXPECT_TRUE(signIn.signedIn());
    }
}

// Outside a remote session the client's block is never handed back: the card's own logon asks
// for the PIN, and a logon with the PIN only packs a new logon with it.
TEST_F(CardTileTest, OutsideARemoteSessionTheClientsBlockIsNeverHandedBack)
{
    installForCards();
    {
        ClientLogon client = clientLogon(u"0000", cardIn(u"Reader A"));
        auto& tile = makeCardTile(jdoeWith(kAskForSecondFactor), kJdoeCard, &client);
        selectLatest(tile);
        EXPECT_FALSE(tile.holdsClientSerialization());
        EXPECT_TRUE(pinShown());
        type(tile, FieldId::Pin, kJdoePinWide);
        const SignIn signIn = submit(tile, CPUS_LOGON);
        EXPECT_TRUE(signIn.signedIn());
        expectNewLogonFor(signIn.answer, kJdoePinWide);
    }
    {
        ClientLogon client = clientLogon(kJdoePinWide, std::nullopt);
        auto& tile = makeCardTile(jdoeWith(kAskForSecondFactor), kJdoeCard, &client);
        selectLatest(tile);
        EXPECT_FALSE(pinShown());
        const SignIn signIn = submit(tile, CPUS_LOGON);
        EXPECT_TRUE(signIn.signedIn());
        EXPECT_NE(signIn.answer.block, client.bytes());
        expectNewLogonFor(signIn.answer, kJdoePinWide);
    }
}

TEST_F(CardTileTest, LayoutShowsTheCardAndThePinField)
{
    installForCards();
    auto& tile = makeCardTile(jdoeWith(kAskForSecondFactor));
    EXPECT_EQ(tile.getAuthMethod(), nc::kSmartcard);
    EXPECT_FALSE(tile._hasUserPassword());
    EXPECT_EQ(tile._getFirstFactorFieldId(), toIndex(FieldId::Pin));
    selectLatest(tile);

    EXPECT_EQ(tile._getTileImageId(), 125u);
    EXPECT_EQ(textOf(FieldId::Title), "Smart card Logon\njdoe@corp.example.com");
    EXPECT_EQ(textOf(FieldId::SmartCard), "Smart card");
    EXPECT_EQ(field(FieldId::SmartCard).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_TRUE(pinShown());
    EXPECT_EQ(field(FieldId::Password).state, CPFS_HIDDEN);
    EXPECT_EQ(field(FieldId::SecondFactorMethods).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_FALSE(submitPlacedBeside(FieldId::Pin)) << "the second factor's fields take Submit";
    EXPECT_EQ(userSid(tile), std::make_pair(S_OK, std::string(corp::kJdoeSid)));

    // A virtual card, a password-only status and a tile LogonUI shows without SID.
    nc::smartcard::SmartCardInfo virtualCard = kJdoeCard;
    virtualCard.isVirtual = true;
    auto& other = makeCardTile(jdoeWith(kPasswordOnly), virtualCard, nullptr,
                               kestrov::SidMode::OtherUser);
    selectLatest(other);
    EXPECT_EQ(other._getTileImageId(), 126u);
    EXPECT_EQ(textOf(FieldId::SmartCard), "Security Device");
    EXPECT_TRUE(submitPlacedBeside(FieldId::Pin));
    EXPECT_EQ(textOf(FieldId::UsernameText), "jdoe@corp.example.com");
    EXPECT_EQ(field(FieldId::UsernameText).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(userSid(other), std::make_pair(S_FALSE, std::string()));
}

// A seed that only a logon with the password can cache leaves the card tile without a logon.
TEST_F(CardTileTest, ASeedStillToBeCachedShowsAnErrorScreenWithoutRetry)
{
    installForCards();
    StderrCapture capture;
    auto& tile = makeCardTile(jdoeWith(kAskForSecondFactor, true));
    selectLatest(tile);
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "User CORP\\jdoe is on the first login experience state, smart card login is "
                    "not available yet"));
    EXPECT_EQ(textOf(FieldId::Status),
              kWarning +
                  "You will need to use your password for the first time to enable smartcard "
                  "authentication.");
    EXPECT_EQ(field(FieldId::Retry).state, CPFS_HIDDEN);
    EXPECT_FALSE(pinShown());
    const SignIn signIn = submit(tile, CPUS_LOGON);
    EXPECT_FALSE(signIn.answer.blockHandedOut);
    EXPECT_FALSE(signIn.lsa.has_value());
}

TEST_F(CardTileTest, TheLogonNamesTheTilesCardAndLogsNamesOnly)
{
    struct Case {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        std::uint32_t messageType;
    };
    installForCards();
    for (const Case c : {Case{CPUS_LOGON, 13}, Case{CPUS_UNLOCK_WORKSTATION, 15}}) {
        SCOPED_TRACE(c.messageType);
        auto& tile = makeCardTile(jdoeWith(kAskForSecondFactor), kJdoeCard, nullptr,
                                  kestrov::SidMode::User, c.cpus);
        selectLatest(tile);
        type(tile, FieldId::Pin, kJdoePinWide);
        const int saved = nc::logging::exchangeLevel(nc::logging::TRACE);
        StderrCapture capture;
        const SignIn signIn = submit(tile, c.cpus);
        nc::logging::exchangeLevel(saved);

        EXPECT_TRUE(signIn.signedIn());
        EXPECT_EQ(messageTypeOf(signIn.answer.block), c.messageType);
        EXPECT_EQ(signIn.answer.package, qvsim::negotiatePackageId());
        expectNewLogonFor(signIn.answer, kJdoePinWide);
        const auto log = lines(capture);
        const std::string dashes(49, '-');
        const std::vector<std::string> expected = {
            "Serializing smartcard",
            dashes,
            "- Card Name: Corp Card",
            "- Reader Name: Reader A",
            "- Provider Name: Corp Provider",
            "- Instance Id: SWD\\SCDEVICEENUM\\1_CORP_CARD_00",
            "- Container Name: ctr-1",
            dashes,
        };
        const std::vector<std::string> traced = flow::textsAt(log, "TRACE");
        const auto start = std::find(traced.begin(), traced.end(), expected.front());
        ASSERT_NE(start, traced.end());
        EXPECT_EQ(std::vector<std::string>(start, start + std::min<std::ptrdiff_t>(
                                                              8, traced.end() - start)),
                  expected);
        EXPECT_FALSE(anyLineHolds(log, kJdoePin));
    }
}

TEST_F(CardTileTest, AnEmptyPinFieldEndsTheAttemptWithoutALogon)
{
    installForCards();
    auto& tile = makeCardTile(jdoeWith(kAskForSecondFactor));
    selectLatest(tile);
    const SignIn signIn = submit(tile, CPUS_LOGON);
    EXPECT_EQ(signIn.answer.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_EQ(firstLine(signIn.answer.statusText.value_or("")),
              "Sorry, a smartcard PIN is required to complete login.");
    EXPECT_FALSE(signIn.answer.blockHandedOut);
    EXPECT_FALSE(signIn.lsa.has_value());
}

// Windows performs and reports the refused logon: the PIN is 25 random digits, longer than the
// card's driver takes, so the card never sees it. Refused second factors in a row as many as the
// card has tries leave its tries as they were, and the right PIN with the push approved then
// signs in.
TEST_F(CardTileTest, RefusedSecondFactorsHandWindowsARandomDigitPinThatCostsTheCardNoTry)
{
    installForCards();
    auto& tile = makeCardTile(jdoeWith(kAskForSecondFactor));
    selectLatest(tile);
    qvtestserver::Answer denied;
    denied.headers = {{"Content-Type", "application/json"}};
    denied.body = R"({"status":"success","message":"DENIED"})";
    std::vector<std::u16string> pins;
    for (int refused = 1; refused <= 3; ++refused) {
        SCOPED_TRACE("refused second factor " + std::to_string(refused));
        server_->setEndpointAnswer(qvtestidp::Endpoint::PushPoll, denied, 1);
        if (refused > 1) reselect(tile);
        type(tile, FieldId::Pin, kJdoePinWide);
        const SignIn signIn = submit(tile, CPUS_LOGON);

        ASSERT_TRUE(signIn.answer.blockHandedOut);
        expectNewLogonFor(signIn.answer, packedPin(signIn.answer.block));
        const std::u16string pin = packedPin(signIn.answer.block);
        EXPECT_EQ(pin.size(), 25u);
        EXPECT_TRUE(std::all_of(pin.begin(), pin.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; }))
            << nc::wideToUtf8(pin);
        EXPECT_EQ(std::count(pins.begin(), pins.end(), pin), 0) << "a new random PIN each time";
        pins.push_back(pin);
        ASSERT_TRUE(signIn.lsa.has_value());
        EXPECT_EQ(signIn.lsa->status, STATUS_SMARTCARD_WRONG_PIN);
        EXPECT_FALSE(signIn.signedIn());
        EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 3u) << "the card never saw the PIN";
    }

    reselect(tile);
    type(tile, FieldId::Pin, kJdoePinWide);
    const SignIn signIn = submit(tile, CPUS_LOGON);
    expectNewLogonFor(signIn.answer, kJdoePinWide);
    EXPECT_TRUE(signIn.signedIn());
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 3u);
}

// The package lookup failing after the logon was packed: nothing is handed out, and the packed
// block is gone (the driver's end check finds no block left).
TEST_F(CardTileTest, APackageLookupFailingLeavesNoBlock)
{
    installForCards();
    auto& tile = makeCardTile(jdoeWith(kAskForSecondFactor));
    selectLatest(tile);
    type(tile, FieldId::Pin, kJdoePinWide);
    qvsim::injectFailure("LsaLookupAuthenticationPackage", 0xC00000FEu);
    const SignIn signIn = submit(tile, CPUS_LOGON);
    EXPECT_NE(signIn.answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_FALSE(signIn.answer.blockHandedOut);
    EXPECT_FALSE(signIn.lsa.has_value());
}

// With the client's credentials and a password-only status, the tile asks once to be submitted,
// also when LogonUI selects it again for the auto-logon that asks for; the submit then hands the
// client's logon to Windows.
TEST_F(CardTileTest, TheClientsCredentialsSubmitTheTileOnce)
{
    remoteSession();
    installForCards();
    ClientLogon client = clientLogon(kJdoePinWide, cardIn(u"Reader A"));
    auto& tile = makeCardTile(jdoeWith(kPasswordOnly), kJdoeCard, &client);
    selectLatest(tile);
    EXPECT_EQ(textOf(FieldId::SmartCard), kLoadingMessage);
    EXPECT_EQ(owner_.autoSubmits(), std::vector<std::string>{tile.getId()});

    ASSERT_EQ(passwordDriver().select(), S_OK);
    ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    EXPECT_EQ(passwordDriver().autoLogon(), std::optional<bool>(false));
    EXPECT_EQ(owner_.autoSubmits().size(), 1u) << "a second selection queues no second submit";

    const SignIn signIn = submit(tile, CPUS_LOGON);
    EXPECT_TRUE(signIn.signedIn());
    EXPECT_EQ(signIn.answer.block, client.bytes());
}

TEST_F(CardTileTest, NoAutoSubmitWithoutTheClientsCredentialsOrOutsideARemoteSession)
{
    struct Case {
        const char* name;
        bool remote;
        bool serialization;
        std::u16string pinReader = kJdoeCard.readerName;
    };
    installForCards();
    for (const Case& c : {Case{"remote, nothing from the client", true, false},
                          Case{"local, the client's PIN", false, true},
                          Case{"remote, the client's PIN tied to another reader", true, true,
                               u"Reader B"}}) {
        SCOPED_TRACE(c.name);
        remoteSession(c.remote);
        ClientLogon client = c.serialization
                                 ? clientLogon(kJdoePinWide, std::nullopt, c.pinReader)
                                 : ClientLogon();
        auto& tile = makeCardTile(jdoeWith(kPasswordOnly), kJdoeCard, &client);
        selectLatest(tile);
        EXPECT_NE(textOf(FieldId::SmartCard), kLoadingMessage);
        EXPECT_TRUE(owner_.autoSubmits().empty());
    }
}

// An attempt that signs nobody in drops what the client sent: the kept copy is wiped and freed,
// the next layout asks for the PIN, and nothing is submitted by itself again.
enum class AttemptEnd { Aborted, FactorRefused, WindowsRefused };

struct DroppedCase {
    const char* name;
    AttemptEnd end;
    std::u16string clientPin;
};

void PrintTo(const DroppedCase& c, std::ostream* out) { *out << c.name; }

class CardTileDrop : public CardTileTest, public ::testing::WithParamInterface<DroppedCase> {};

TEST_P(CardTileDrop, AnAttemptThatSignsNobodyInDropsTheClientsCredentials)
{
    const DroppedCase& c = GetParam();
    remoteSession();
    if (c.end == AttemptEnd::FactorRefused) otherUsers_["jdoe"].approvalScript = {"DENIED"};
    installForCards();
    const std::uint64_t before = qvsim::coTaskMemSerial();
    ClientLogon client = clientLogon(c.clientPin, cardIn(u"Reader A"));
    auto& tile = makeCardTile(jdoeWith(kAskForSecondFactor), kJdoeCard, &client);
    selectLatest(tile);
    ASSERT_TRUE(tile.holdsClientSerialization());
    ASSERT_FALSE(pinShown());

    ScriptedStatusSink status;
    if (c.end == AttemptEnd::Aborted) status.cancelFrom = 1;
    const SignIn signIn = submit(tile, CPUS_LOGON, status);
    EXPECT_FALSE(signIn.signedIn());
    switch (c.end) {
    case AttemptEnd::Aborted:
        EXPECT_FALSE(signIn.answer.blockHandedOut);
        break;
    case AttemptEnd::FactorRefused:
        ASSERT_TRUE(signIn.answer.blockHandedOut);
        EXPECT_NE(signIn.answer.block, client.bytes()) << "a logon Windows refuses";
        break;
    case AttemptEnd::WindowsRefused:
        ASSERT_TRUE(signIn.lsa.has_value());
        EXPECT_EQ(signIn.answer.block, client.bytes());
        EXPECT_EQ(signIn.lsa->status, STATUS_SMARTCARD_WRONG_PIN);
        break;
    }
    EXPECT_FALSE(tile.holdsClientSerialization());
    EXPECT_EQ(qvsim::coTaskMemReport(before), "no live CoTaskMem blocks");

    reselect(tile);
    EXPECT_TRUE(pinShown());
    EXPECT_FALSE(tile._isFirstFactorCompleted());
    EXPECT_TRUE(owner_.autoSubmits().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CardTileDrop,
    ::testing::Values(DroppedCase{"aborted", AttemptEnd::Aborted, kJdoePinWide},
                      DroppedCase{"second factor refused", AttemptEnd::FactorRefused,
                                  kJdoePinWide},
                      DroppedCase{"refused by Windows", AttemptEnd::WindowsRefused, u"0000"}),
    [](const ::testing::TestParamInfo<DroppedCase>& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// Windows' refusal of the client's credentials reported only after LogonUI selected the tile
// anew still drops them: the new attempt's screen offers the PIN field with no text, the
// client's wrong PIN is never sent again (the card loses no further try), and the right PIN typed
// there signs in. The client's whole logon and its PIN alone alike.
TEST_F(CardTileTest, ARefusalReportedAfterANewSelectionDropsTheClientsCredentials)
{
    struct Case {
        const char* name;
        std::optional<nc::smartcard::SmartCardInfo> client;  // none: the PIN only
    };
    const Case cases[] = {{"the client's whole logon", cardIn(u"Reader A")},
                          {"the client's PIN alone", cardIn(u"Reader A", u"ctr-2")}};
    remoteSession();
    installForCards();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientLogon client = clientLogon(u"0000", c.client);
        auto& tile = makeCardTile(jdoeWith(kAskForSecondFactor), kJdoeCard, &client);
        selectLatest(tile);
        ASSERT_FALSE(pinShown());
        const std::optional<std::uint32_t> triesBefore = qvsim::smartCardPinTriesLeft("Reader A");
        ASSERT_TRUE(triesBefore.has_value());

        // The client's logon handed out; LogonUI selects the tile again before Windows answers.
        ScriptedStatusSink status;
        ASSERT_EQ(passwordDriver().connect(&status), S_OK);
        const qvlogonui::SerializationAnswer held = passwordDriver().getSerialization();
        ASSERT_TRUE(held.blockHandedOut);
        reselect(tile);
        ASSERT_FALSE(pinShown()) << "the new layout still stands on the client's credentials";
        std::vector<std::uint8_t> block = held.block;
        const auto lsa = qvlogonui::handToLsa(block.data(), held.size, held.package, CPUS_LOGON);
        ASSERT_EQ(lsa.status, STATUS_SMARTCARD_WRONG_PIN);
        const std::optional<std::uint32_t> triesAfterClient =
            qvsim::smartCardPinTriesLeft("Reader A");
        const Reported reported = report(tile, lsa.status, lsa.subStatus);
        EXPECT_EQ(reported.hr, S_OK);
        EXPECT_EQ(reported.text, "") << "a text on the new attempt";
        EXPECT_FALSE(tile.holdsClientSerialization());
        EXPECT_TRUE(pinShown()) << "the PIN field is not offered";

        type(tile, FieldId::Pin, kJdoePinWide);
        const SignIn signIn = submit(tile, CPUS_LOGON);
        EXPECT_TRUE(signIn.signedIn());
        expectNewLogonFor(signIn.answer, kJdoePinWide);
        EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), triesBefore)
            << "the right PIN restores the tries";
        EXPECT_EQ(triesAfterClient.value_or(0) + 1, *triesBefore)
            << "the client's wrong PIN cost one try";
    }
}

// After a logon the card is the user's last used one; a card tile stores no password and
// renews no password interval.
TEST_F(CardTileTest, ALogonRecordsTheCardAsTheLastUsedOne)
{
    installForCards({{"password_bypass_interval", 30}});
    // An earlier row of the same card, with another instance id: replaced.
    {
        const nc::DataStore store;
        nc::SmartCardsTable(store, corp::kJdoeUpn)
            .SetSmartcard({"Reader A", "Corp Card", "Corp Provider", "ctr-1", "OLD-ID", true});
    }
    const auto jdoe = jdoeWith(kAskForSecondFactor);
    auto& tile = makeCardTile(jdoe);
    selectLatest(tile);
    type(tile, FieldId::Pin, kJdoePinWide);
    ASSERT_TRUE(submit(tile, CPUS_LOGON).signedIn());

    const nc::DataStore store;
    const nc::SmartCardRow row = nc::SmartCardsTable(store, corp::kJdoeUpn).GetLastUsedSmartcard();
    EXPECT_EQ(row.reader, "Reader A");
    EXPECT_EQ(row.card, "Corp Card");
    EXPECT_EQ(row.provider, "Corp Provider");
    EXPECT_EQ(row.container, "ctr-1");
    EXPECT_EQ(row.instance_id, "SWD\\SCDEVICEENUM\\1_CORP_CARD_00");
    EXPECT_FALSE(row.is_virtual);
    EXPECT_EQ(nc::Preferences("jdoe").GetLastUsedAuthenticationMethod(), nc::kSmartcard);
    EXPECT_FALSE(jdoe->HasBiometricEnrolled());
    EXPECT_FALSE(nc::Interval::IsWithinPasswordBypassInterval(*jdoe));
}

// During a password change only the changing user's card tile leads on, to the change-password
// screen; neither another user's card tile nor the placeholder is ever submitted by itself.
TEST_F(CardTileTest, InThePasswordChangeStateOnlyTheChangingUsersCardLeadsOn)
{
    installForCards();
    owner_.enterOnUserChangePasswordState(jdoeWith(kAskForSecondFactor));

    auto& own = makeCardTile(jdoeWith(kAskForSecondFactor));
    ASSERT_EQ(passwordDriver().advise(), S_OK);
    EXPECT_EQ(passwordDriver().selectWithoutOutPointer(), E_INVALIDARG);
    StderrCapture capture;
    EXPECT_EQ(passwordDriver().select(), S_OK);
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "logon reported password change required, entering password change state"));
    EXPECT_EQ(passwordDriver().autoLogon(), std::optional<bool>(false));
    EXPECT_EQ(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(field(FieldId::ConfirmPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_FALSE(own.hasPendingBackgroundTask()) << "no load for the change";

    struct Case {
        const char* name;
        std::function<kestrov::Credential&()> make;
        std::string message;
    };
    const Case cases[] = {
        {"another user's card tile",
         [&]() -> kestrov::Credential& { return makeCardTile(aliceWith(kAskForSecondFactor)); },
         "Unable to use a new user smart card on an existing user's change password scenario.\n"
         "Please select another credential."},
        {"the placeholder",
         [&]() -> kestrov::Credential& {
             return make<kestrov::LoadSmartCardsCredential>(CPUS_LOGON, nullptr);
         },
         "Unable to use a new smart card on user's change password scenario.\nPlease select "
         "another credential."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kestrov::Credential& tile = c.make();
        ASSERT_EQ(passwordDriver().advise(), S_OK);
        EXPECT_EQ(passwordDriver().select(), S_OK);
        EXPECT_EQ(passwordDriver().autoLogon(), std::optional<bool>(false));
        EXPECT_EQ(textOf(FieldId::SmartCard), kWarning + c.message);
        EXPECT_EQ(field(FieldId::SmartCard).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        EXPECT_FALSE(tile.hasPendingBackgroundTask());
    }
    EXPECT_EQ(owner_.readingStarts.load(), 0) << "the placeholder reads no card";
}

// The state's end lays out anew every screen drawn for it: the placeholder then reads the
// cards, and another user's card tile leaves its notice for its own layout.
TEST_F(CardTileTest, TheCardTilesNoticesEndWithTheState)
{
    installForCards();
    const std::shared_ptr<kestrov::User> jdoe = jdoeWith(kAskForSecondFactor);
    const std::string otherCards =
        kWarning + "Unable to use a new user smart card on an existing user's change password "
                   "scenario.\nPlease select another credential.";
    const std::string newCards = kWarning +
                                 "Unable to use a new smart card on user's change password "
                                 "scenario.\nPlease select another credential.";
    struct Case {
        const char* name;
        std::function<kestrov::Credential&()> make;
        std::string notice;
        int readingStarts;
    };
    const Case cases[] = {
        {"another user's card tile",
         [&]() -> kestrov::Credential& { return makeCardTile(aliceWith(kAskForSecondFactor)); },
         otherCards, 0},
        {"the placeholder",
         [&]() -> kestrov::Credential& {
             return make<kestrov::LoadSmartCardsCredential>(CPUS_LOGON, nullptr);
         },
         newCards, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner_.enterOnUserChangePasswordState(jdoe);
        kestrov::Credential& tile = c.make();
        ASSERT_EQ(passwordDriver().advise(), S_OK);
        ASSERT_EQ(passwordDriver().select(), S_OK);
        ASSERT_EQ(textOf(FieldId::SmartCard), c.notice);
        const int startsBefore = owner_.readingStarts.load();

        owner_.leaveUserChangePasswordState();
        tile.changePasswordStateEnded(jdoe);
        EXPECT_NE(textOf(FieldId::SmartCard), c.notice) << "the notice outlived the state";
        EXPECT_EQ(owner_.readingStarts.load() - startsBefore, c.readingStarts);
        EXPECT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    }
}

// A change accepted between the card tile's look at the state and its entry: the selection's
// look and entry are one hold, so the tile either drew the change screen before the end (and is
// laid out anew) or found no state; no change screen is left either way.
TEST_F(CardTileTest, ACardTileSelectedAsTheStateEndsKeepsNoChangeScreen)
{
    installForCards();
    const std::shared_ptr<kestrov::User> jdoe = jdoeWith(kAskForSecondFactor);
    owner_.enterOnUserChangePasswordState(jdoe);
    auto& own = makeCardTile(jdoe);
    ASSERT_EQ(passwordDriver().advise(), S_OK);
    std::atomic<bool> endOnce{true};
    std::future<void> ended;
    owner_.holdChangePasswordUserReads([&] {
        if (!endOnce.exchange(false)) return;
        ended = std::async(std::launch::async, [&] {
            owner_.leaveUserChangePasswordState();
            own.changePasswordStateEnded(jdoe);
        });
        // The end waits for the selection's hold if the selection holds the tile's lock.
        ended.wait_for(REACTION_TIME);
    });
    EXPECT_EQ(passwordDriver().select(), S_OK);
    ASSERT_TRUE(ended.valid());
    ended.get();
    owner_.holdChangePasswordUserReads({});
    EXPECT_TRUE(eventually([&] { return !own.hasPendingBackgroundTask(); }));
    EXPECT_NE(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE)
        << "a change screen with no state behind it";
}

}  // namespace
}  // namespace qvtest::mfa
