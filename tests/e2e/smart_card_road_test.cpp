// The smart-card roads of jdoe (CORP\jdoe, jdoe@corp.example.com) on the sample card profile
// (tools/logonui/smart_card_profile.json): the workstation joined to CORP, jdoe's card with its
// certificate in "ctr-1" in "Reader A", smart cards enabled, store_seeds off. Selecting a card
// placeholder reads the connected cards; the provider then asks for an enumeration that brings
// jdoe's card tile, where the card's PIN and a second factor are given. The simulated LSA accepts
// a certificate logon only for the card in the reader it names with that card's PIN, and counts
// the card's wrong PINs. Each road checks what the host received, the LSA's record and the login
// result the server heard; after each, no log holds the PIN, the passcode or the API secret.
//
// The push polls' 3-second waits pass 20 times as fast; the system time stands at the real one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "oath/oath.h"
#include "platform/sim/calls.h"
#include "platform/sim/lsa.h"
#include "platform/sim/smartcard.h"
#include "runtime/secure_buffer.h"
#include "storage/data_store.h"
#include "storage/preferences.h"
#include "storage/smart_cards_table.h"
#include "tests/e2e/card_roads.h"
#include "tests/support/program_run.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/temp_dir.h"

namespace qve2e {
namespace {

using qvtestidp::Endpoint;

constexpr const char* kWrongPinText = "The card cannot be accessed because the wrong PIN was presented.";
constexpr const char* kBlockedText =
    "The card cannot be accessed because the maximum number of PIN entry attempts has been "
    "reached.";
constexpr const char* kNoCardText =
    "The operation requires a Smart Card, but no Smart Card is currently in the device.";
constexpr std::uint32_t kWrongPinStatus = 0xC0000380;
constexpr std::uint32_t kBlockedStatus = 0xC0000381;
constexpr std::uint32_t kNoCardStatus = 0xC0000383;
constexpr const char* kLoadingText = "Checking smart card status...";

// Whether the tile shows the loading message of a card reading in its smart-card field.
bool showsLoading(const qvlogonui::TileState& tile)
{
    return std::any_of(tile.fields.begin(), tile.fields.end(), [](const qvlogonui::FieldView& view) {
        return view.descriptor.id == kSmartCardField && view.state != CPFS_HIDDEN &&
               view.text.value_or("").find(kLoadingText) != std::string::npos;
    });
}

std::string jdoePasscode(std::int64_t unixSeconds)
{
    nc::SecureBuffer code;
    EXPECT_EQ(nc::oath::GenerateOTP(kJdoeSeed, 6, static_cast<std::uint64_t>(unixSeconds / 30),
                                    &code),
              0);
    return std::string(code.view());
}

// The last logon the LSA was asked for.
std::optional<qvsim::LsaCall> lastLogon()
{
    std::optional<qvsim::LsaCall> last;
    for (const auto& call : qvsim::lsaCalls())
        if (call.function == "LsaLogonUser") last = call;
    return last;
}

class SmartCardRoad : public CardRoadTest {};

TEST_F(SmartCardRoad, ACardPresentAtTheStartSignsJdoeInWithItsPinAndAnApprovedPush)
{
    setUpCards();
    startSession();
    // jdoe's placeholder stands for the card until it is read.
    const auto placeholder = jdoesPlaceholder();
    ASSERT_TRUE(placeholder.has_value()) << screen();
    EXPECT_EQ(placeholders().size(), 2u) << "jdoe's and one of any user\n" << screen();
    ASSERT_TRUE(readCards(*placeholder)) << screen();
    EXPECT_TRUE(placeholders().empty()) << "the card tile took the placeholders' place\n"
                                        << screen();

    const auto outcome = signInWithCard(kJdoePin, "Approve login notification");
    expectSignedIn(outcome, "Reader A", "ctr-1", 13);
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"success", "PUSHACCEPT", "jdoe"}}));
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 3u);
    endSession();

    // The module's encrypted data store under the machine root keeps the card as jdoe's last
    // used one (a card never used has no last use, and GetLastUsedSmartcard finds none), and the
    // smart card as jdoe's last method.
    {
        const nc::DataStore store;
        const nc::SmartCardRow row = nc::SmartCardsTable(store, kJdoeUpn).GetLastUsedSmartcard();
        EXPECT_EQ(row.reader, "Reader A");
        EXPECT_EQ(row.card, "Corp Card");
        EXPECT_EQ(row.provider, "Corp Provider");
        EXPECT_EQ(row.container, "ctr-1");
        EXPECT_EQ(row.instance_id, "") << "the card manager's records carry no instance id";
        EXPECT_FALSE(row.is_virtual);
    }
    EXPECT_EQ(nc::Preferences("jdoe").GetLastUsedAuthenticationMethod(), nc::kSmartcard);

    // The next session remembers jdoe's card: jdoe's placeholder is the default, and after its
    // reading the card tile is.
    startSession();
    const auto again = jdoesPlaceholder();
    ASSERT_TRUE(again.has_value()) << screen();
    EXPECT_EQ(session().defaultSelection(), again) << screen();
    ASSERT_TRUE(readCards(*again)) << screen();
    ASSERT_TRUE(firstCardTile().has_value()) << screen();
    EXPECT_EQ(session().defaultSelection(), firstCardTile()) << screen();
    endSession();
    expectNoSecretInTheLogs(secrets());
}

TEST_F(SmartCardRoad, AnUnlockPacksTheCardLogonForAnUnlock)
{
    setUpCards({}, [](qvlogonui::MachineProfile& profile) {
        qvlogonui::ProfileSession locked;
        locked.domain = "CORP";
        locked.user = "jdoe";
        profile.session = locked;
    });
    startSession(CPUS_UNLOCK_WORKSTATION);
    const auto placeholder = jdoesPlaceholder();
    ASSERT_TRUE(placeholder.has_value()) << screen();
    ASSERT_TRUE(readCards(*placeholder)) << screen();
    const auto outcome = signInWithCard(kJdoePin, "Approve login notification");
    expectSignedIn(outcome, "Reader A", "ctr-1", 15);
    endSession();
    expectNoSecretInTheLogs(secrets());
}

TEST_F(SmartCardRoad, APasscodeOfJdoesSeedSignsIn)
{
    setUpCards();
    startSession();
    const auto placeholder = jdoesPlaceholder();
    ASSERT_TRUE(placeholder.has_value()) << screen();
    ASSERT_TRUE(readCards(*placeholder)) << screen();
    const std::string code = jdoePasscode(realUnixSeconds());
    const auto outcome = signInWithCard(kJdoePin, "Timed passcode", code);
    expectSignedIn(outcome, "Reader A", "ctr-1", 13);
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"success", "OATH", "jdoe"}}));
    endSession();
    auto hidden = secrets();
    hidden.push_back(code);
    expectNoSecretInTheLogs(hidden);
}

TEST_F(SmartCardRoad, ACardInsertedWhileTheTilesShowGetsItsTileAndSignsIn)
{
    setUpCards({}, [](qvlogonui::MachineProfile& profile) {
        auto& readers = profile.smartCards->readers;
        readers.front().card->inserted = false;
        auto second = readers.front();
        second.name = "Reader B";
        second.card->certificates = {{kJdoeUpn, "ctr-2"}};
        readers.push_back(second);
    });
    // jdoe signed in last, with the password.
    nc::Preferences().SetLastAuthenticatedUserSid(kJdoeSid);
    nc::Preferences("jdoe").SetLastUsedAuthenticationMethod(nc::kPassword);
    const auto cardTilesAre = [&](std::size_t count) {
        return qvtest::eventually([&] {
            session().processEvents();
            return cardTiles().size() == count;
        });
    };
    startSession();
    EXPECT_TRUE(cardTiles().empty()) << screen();
    // jdoe's password tile is the default and is selected, so that the card's arrival reaches
    // the list.
    const auto password = tileOf("Password", "");
    ASSERT_TRUE(password.has_value()) << screen();
    EXPECT_EQ(session().defaultSelection(), password) << screen();
    ASSERT_TRUE(session().select(*password));

    // While the monitor reads the new card (held inside SCardConnectW), every tile shows the
    // loading message.
    qvsim::holdCalls("SCardConnectW");
    session().insertCard("Reader A");
    ASSERT_TRUE(qvsim::waitUntilHeld("SCardConnectW", 1, std::chrono::seconds(30)));
    const bool loadingShown = qvtest::eventually([&] {
        const auto tiles = session().tiles();
        return std::all_of(tiles.begin(), tiles.end(), showsLoading);
    });
    qvsim::releaseCalls("SCardConnectW");
    EXPECT_TRUE(loadingShown) << screen();

    ASSERT_TRUE(session().waitForCredentialsChanged(std::chrono::seconds(30))) << screen();
    ASSERT_TRUE(cardTilesAre(1)) << screen();
    EXPECT_TRUE(placeholders().empty()) << screen();
    const auto cardTile = firstCardTile();
    EXPECT_EQ(cardTile, session().tiles().size() - 1) << "the card tile comes last\n" << screen();
    // A card change makes the card tile the default, whatever jdoe used last.
    EXPECT_EQ(session().defaultSelection(), cardTile) << screen();
    const auto after = session().tiles();
    EXPECT_FALSE(std::any_of(after.begin(), after.end(), showsLoading))
        << "the loading message went with the reading\n" << screen();

    // A second card inserted then adds its tile; the first stays.
    ASSERT_TRUE(session().select(*tileOf("Password", "")));
    session().insertCard("Reader B");
    ASSERT_TRUE(cardTilesAre(2)) << screen();
    EXPECT_EQ(cardTiles().front(), cardTile) << screen();

    const auto outcome = signInWithCard(kJdoePin, "Approve login notification");
    ASSERT_TRUE(lastLogon().has_value());
    const std::string reader = lastLogon()->reader;
    expectSignedIn(outcome, reader, reader == "Reader B" ? "ctr-2" : "ctr-1", 13);
    endSession();
    expectNoSecretInTheLogs(secrets());
}

TEST_F(SmartCardRoad, TwoCardsGiveTwoTilesAndTheOneUsedIsTheNextDefault)
{
    setUpCards({}, [](qvlogonui::MachineProfile& profile) {
        auto second = profile.smartCards->readers.front();
        second.name = "Reader B";
        second.card->certificates = {{kJdoeUpn, "ctr-2"}};
        profile.smartCards->readers.push_back(second);
    });
    const auto twoCardTiles = [&] {
        session().processEvents();
        return cardTiles().size() == 2;
    };
    startSession();
    const auto placeholder = jdoesPlaceholder();
    ASSERT_TRUE(placeholder.has_value()) << screen();
    ASSERT_TRUE(readCards(*placeholder)) << screen();
    ASSERT_TRUE(qvtest::eventually(twoCardTiles)) << screen();
    // The tiles show no reader: the second in the list signs in, and the LSA's record names its
    // card.
    ASSERT_TRUE(session().select(cardTiles()[1]));
    const auto first = signInOnSelected(kJdoePin, "Approve login notification");
    const auto used = lastLogon();
    ASSERT_TRUE(used.has_value());
    const std::string container = used->reader == "Reader B" ? "ctr-2" : "ctr-1";
    expectSignedIn(first, used->reader, container, 13);
    endSession();

    // The next session's default, once the cards are read, is the tile of the card used,
    // although another card tile comes first.
    qvsim::clearLsaCalls();
    startSession();
    const auto again = jdoesPlaceholder();
    ASSERT_TRUE(again.has_value()) << screen();
    ASSERT_TRUE(readCards(*again)) << screen();
    ASSERT_TRUE(qvtest::eventually(twoCardTiles)) << screen();
    const auto byDefault = session().defaultSelection();
    ASSERT_TRUE(byDefault.has_value()) << screen();
    ASSERT_TRUE(session().select(*byDefault));
    const auto second = signInOnSelected(kJdoePin, "Approve login notification");
    expectSignedIn(second, used->reader, container, 13);
    endSession();
    expectNoSecretInTheLogs(secrets());
}

TEST_F(SmartCardRoad, AWrongPinCostsATryAndThreeBlockTheCard)
{
    setUpCards();
    startSession();
    const auto placeholder = jdoesPlaceholder();
    ASSERT_TRUE(placeholder.has_value()) << screen();
    ASSERT_TRUE(readCards(*placeholder)) << screen();

    const auto first = signInWithCard(kWrongPin, "Approve login notification");
    expectRefused(first, kWrongPinStatus, kWrongPinText);
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 2u);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto again = signInWithCard(kWrongPin, "Approve login notification");
        ASSERT_TRUE(again.lsa.has_value()) << screen();
    }
    // The third wrong PIN blocks the card.
    EXPECT_NE(session().submits().back().resultText.find(kBlockedText), std::string::npos)
        << session().submits().back().resultText;
    const auto last = lastLogon();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->status, kBlockedStatus);
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 0u);

    // The blocked card refuses the right PIN too.
    const auto blocked = signInWithCard(kJdoePin, "Approve login notification");
    expectRefused(blocked, kBlockedStatus, kBlockedText);
    EXPECT_FALSE(session().signedInUser().has_value());
    endSession();
    expectNoSecretInTheLogs(secrets());
}

// A refused push hands the LSA a certificate logon with 25 random digits in place of the PIN.
// The sample card's driver takes PINs of 4 to 16 characters, so the card never sees those digits
// and keeps its tries; a card whose bounds admit them counts them as a wrong PIN.
struct RefusedPushCard {
    const char* name;
    std::size_t longestPin;
    std::uint32_t triesLeft;
};
void PrintTo(const RefusedPushCard& card, std::ostream* os) { *os << card.name; }

class RefusedPushRoad : public CardRoadTest, public ::testing::WithParamInterface<RefusedPushCard> {};

TEST_P(RefusedPushRoad, HandsTheLsaARandomPin)
{
    setUpCards({"PENDING", "DENIED"}, [](qvlogonui::MachineProfile& profile) {
        profile.smartCards->readers.front().card->pinMaxLength = GetParam().longestPin;
    });
    startSession();
    const auto placeholder = jdoesPlaceholder();
    ASSERT_TRUE(placeholder.has_value()) << screen();
    ASSERT_TRUE(readCards(*placeholder)) << screen();
    const auto outcome = signInWithCard(kJdoePin, "Approve login notification");
    expectRefused(outcome, kWrongPinStatus, kWrongPinText);
    // The certificate logon Windows judged carries 25 random digits in place of the PIN.
    const auto packed = readPackedLogon(session().lastSerializationBytes());
    ASSERT_TRUE(packed.has_value());
    EXPECT_EQ(packed->messageType, 13u);
    EXPECT_EQ(packed->password.size(), 25u);
    EXPECT_TRUE(std::all_of(packed->password.begin(), packed->password.end(),
                            [](char16_t c) { return c >= u'0' && c <= u'9'; }));
    EXPECT_FALSE(packed->password == wideText(kJdoePin));
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), GetParam().triesLeft);
    const auto results = loginResults(bodiesTo(Endpoint::Authenticated));
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back().authenticated, "aborted");
    endSession();
    expectNoSecretInTheLogs(secrets());
}

const RefusedPushCard kRefusedPushCards[] = {
    {"PinsOf4To16CostNoTry", 16, 3},
    {"PinsOfUpTo32CostATry", 32, 2},
};

INSTANTIATE_TEST_SUITE_P(Cards, RefusedPushRoad, ::testing::ValuesIn(kRefusedPushCards),
                         [](const ::testing::TestParamInfo<RefusedPushCard>& info) {
                             return info.param.name;
                         });

TEST_F(SmartCardRoad, ACardTakenOutWhileThePushWaitsEndsWithoutSignIn)
{
    setUpCards({"PENDING", "PENDING", "ACCEPTED"});
    startSession();
    const auto placeholder = jdoesPlaceholder();
    ASSERT_TRUE(placeholder.has_value()) << screen();
    ASSERT_TRUE(readCards(*placeholder)) << screen();
    // The user takes the card out once the server answered the first poll, and keeps it.
    auto takeOut = std::async(std::launch::async, [&]() -> std::optional<qvsim::SmartCard> {
        const bool polled = qvtest::eventually(
            [&] { return !requestsTo(Endpoint::PushPoll).empty(); }, std::chrono::seconds(30));
        if (!polled) return std::nullopt;
        return session().removeCard("Reader A");
    });
    const auto outcome = signInWithCard(kJdoePin, "Approve login notification");
    const auto card = takeOut.get();
    ASSERT_TRUE(card.has_value()) << "the tile never polled the push";
    EXPECT_EQ(card->pinTriesLeft, 3u);
    expectRefused(outcome, kNoCardStatus, kNoCardText);
    const auto logon = lastLogon();
    ASSERT_TRUE(logon.has_value());
    EXPECT_EQ(logon->reader, "Reader A");
    const auto results = loginResults(bodiesTo(Endpoint::Authenticated));
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.back().authenticated, "aborted");
    ASSERT_TRUE(qvtest::eventually([&] {
        session().processEvents();
        return !firstCardTile().has_value();
    })) << "the card tile stays\n" << screen();
    // The attempt cost the card no try: put back, it has all three.
    session().insertCard("Reader A");
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 3u);
    endSession();
    expectNoSecretInTheLogs(secrets());
}

// A card whose certificate has no UPN, or no key container, gives no card tile.
struct UnusableCard {
    const char* name;
    qvlogonui::ProfileSmartCardCertificate certificate;
};
void PrintTo(const UnusableCard& card, std::ostream* os) { *os << card.name; }

class UnusableCardRoad : public CardRoadTest, public ::testing::WithParamInterface<UnusableCard> {};

TEST_P(UnusableCardRoad, GivesNoCardTile)
{
    setUpCards({}, [](qvlogonui::MachineProfile& profile) {
        profile.smartCards->readers.front().card->certificates = {GetParam().certificate};
    });
    startSession();
    const auto placeholder = jdoesPlaceholder();
    ASSERT_TRUE(placeholder.has_value()) << screen();
    ASSERT_TRUE(session().select(*placeholder));
    ASSERT_TRUE(qvtest::eventually([&] {
        return field(kSmartCardField).text.value_or("").find("Connect a smart card") !=
               std::string::npos;
    })) << screen();
    session().processEvents();
    EXPECT_FALSE(firstCardTile().has_value()) << screen();
    // A submit of the placeholder hands nothing to the LSA.
    const auto outcome = session().submit();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->lsa.has_value());
    EXPECT_FALSE(session().signedInUser().has_value());
    endSession();
    expectNoSecretInTheLogs(secrets());
}

const UnusableCard kUnusableCards[] = {
    {"NoUpn", {"", "ctr-1"}},
    {"NoKeyContainer", {kJdoeUpn, std::nullopt}},
};

INSTANTIATE_TEST_SUITE_P(Cards, UnusableCardRoad, ::testing::ValuesIn(kUnusableCards),
                         [](const ::testing::TestParamInfo<UnusableCard>& info) {
                             return info.param.name;
                         });

// The sample road played by qvlogonui as a user plays it: the card's sign-in ends with jdoe's UPN
// signed in, and neither the output nor the module's log holds the PIN.
TEST_F(CardRoadTest, QvlogonuiPlaysTheSampleCardRoad)
{
    startJdoeServer({});
    const qvtest::ProgramRun run =
        playRoadProgram(QV_SMART_CARD_PROFILE, QV_SMART_CARD_SCRIPT, {kJdoePin});
    EXPECT_TRUE(run.out.ends_with("== Signed in: jdoe@corp.example.com\n")) << run.out;
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"success", "PUSHACCEPT", "jdoe"}}));
    expectNoSecretInTheLogs(secrets());
}

}  // namespace
}  // namespace qve2e
