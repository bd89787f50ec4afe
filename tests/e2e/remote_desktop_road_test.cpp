// The Remote Desktop roads: a remote session whose client handed in a logon. A client that brought
// demo's password (NLA) gets the Remote Desktop tile, which asks only for the second factor and
// hands the LSA the password the client brought; a client that brought jdoe's card logon gets the
// card placeholder, whose reading finds that card only, and jdoe's card tile, which hands back the
// client's own logon when the reader and container are the tile's. A PIN the client sent without
// naming its card serves only the card of the one reader connected when it came, and only while
// that reader stays connected. What Windows
// refused is never submitted again by itself. After each road no log holds the client's password
// or PIN.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/sim/lsa.h"
#include "platform/sim/smartcard.h"
#include "platform/sim/webauthn.h"
#include "tests/e2e/card_roads.h"
#include "tests/support/steady_clock_driver.h"

namespace qve2e {
namespace {

using qvtestidp::Endpoint;

qvlogonui::RemoteLogon demosNlaLogon(const std::string& password = kDemoPassword)
{
    qvlogonui::RemoteLogon logon;
    logon.kind = qvlogonui::RemoteLogonKind::InteractiveProtected;
    logon.domain = u".";
    logon.user = u"demo";
    logon.password = wideText(password);
    return logon;
}

// A certificate logon with the PIN only: the client names no card.
qvlogonui::RemoteLogon pinOnlyLogon(const std::string& pin)
{
    qvlogonui::RemoteLogon logon;
    logon.kind = qvlogonui::RemoteLogonKind::CertificatePin;
    logon.password = wideText(pin);
    return logon;
}

qvlogonui::RemoteLogon jdoesCardLogon(const std::string& container = "ctr-1",
                                      const std::string& pin = kJdoePin)
{
    qvlogonui::RemoteLogon logon;
    logon.kind = qvlogonui::RemoteLogonKind::Certificate;
    logon.reader = u"Reader A";
    logon.card = u"Corp Card";
    logon.container = wideText(container);
    logon.csp = u"Corp Provider";
    logon.password = wideText(pin);
    return logon;
}

void makeRemote(qvlogonui::MachineProfile& profile)
{
    qvlogonui::ProfileSession remote;
    remote.remote = true;
    profile.session = remote;
}

bool sameBytes(const qvlogonui::SecretBytes& a, const qvlogonui::SecretBytes& b)
{
    return a.size() == b.size() && std::equal(a.data(), a.data() + a.size(), b.data());
}

class RemoteDesktopRoad : public CardRoadTest {
protected:
    // demo at the server answering its pushes with `approvalScript`, the default profile's machine
    // in a remote session.
    void setUpNla(const std::vector<std::string>& approvalScript,
                  const std::function<void(nlohmann::json&)>& configure = {})
    {
        startServer([&](qvtestidp::ServerConfig& config) {
            config.users.at("demo").approvalScript = approvalScript;
            config.sameRequestId = false;
        });
        setUpMachine(
            [&](nlohmann::json& configuration) {
                configuration["store_seeds"] = false;
                if (configure) configure(configuration);
            },
            [](qvlogonui::MachineProfile& profile) {
                profile.clocks.monotonicRate = 20;
                makeRemote(profile);
            });
    }

    // The session's only tile for demo's NLA logon, laid out; false when it was not.
    bool openRemoteTile()
    {
        const auto tile = session().defaultSelection();
        if (!tile || !session().select(*tile)) return false;
        return qvtest::eventually([&] { return field(kSubmitField).state != CPFS_HIDDEN; });
    }

    // Waits until the host has signed somebody in by itself, enumerating as LogonUI does.
    bool signedInByTheHost()
    {
        return qvtest::eventually(
            [&] {
                session().processEvents();
                return session().signedInUser().has_value();
            },
            std::chrono::seconds(30));
    }

    // The LSA accepted demo's logon with the password the client brought, the server heard of
    // the success by `method`, and the password field never showed.
    void expectSignedInWithTheClientsPassword(const qvlogonui::SubmitOutcome& outcome,
                                              const std::string& method)
    {
        EXPECT_EQ(outcome.lsa->status, 0u) << screen();
        const auto logon = readPackedLogon(session().lastSerializationBytes());
        ASSERT_TRUE(logon.has_value());
        EXPECT_EQ(logon->user, "demo");
        EXPECT_TRUE(logon->password == wideText(kDemoPassword))
            << "the client's password is handed out";
        EXPECT_TRUE(session().signedInUser().has_value());
        EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
                  (std::vector<LoginResult>{{"success", method, "demo"}}));
        EXPECT_FALSE(passwordFieldEverShown()) << screen();
    }

    // Whether any tile ever showed the password field: a state the host read or one the module
    // set.
    bool passwordFieldEverShown()
    {
        for (const auto& call : session().log().records()) {
            if (call.fieldId != kPasswordField) continue;
            if (call.method == "SetFieldState" && call.arguments != "CPFS_HIDDEN") return true;
            if (call.method == "GetFieldState" && !call.output.starts_with("CPFS_HIDDEN"))
                return true;
        }
        return false;
    }

    // How often the host called SetSelected and SetDeselected: LogonUI does not select again a
    // tile it still shows selected when the provider's auto-logon names it.
    std::pair<int, int> selections()
    {
        int selected = 0;
        int deselected = 0;
        for (const auto& call : session().log().records()) {
            selected += call.method == "SetSelected" ? 1 : 0;
            deselected += call.method == "SetDeselected" ? 1 : 0;
        }
        return {selected, deselected};
    }
};

TEST_F(RemoteDesktopRoad, TheNlaPasswordAndAnApprovedPushSignIn)
{
    setUpNla({"PENDING", "ACCEPTED"});
    startSession(CPUS_LOGON, 0, demosNlaLogon());
    ASSERT_EQ(session().tiles().size(), 1u) << screen();
    ASSERT_TRUE(openRemoteTile()) << screen();
    EXPECT_EQ(field(kPasswordField).state, CPFS_HIDDEN) << "the client brought the password";
    const auto push = listItem(kMethodsField, "Approve login notification");
    ASSERT_TRUE(push.has_value()) << screen();
    ASSERT_TRUE(session().choose(kMethodsField, *push));
    EXPECT_EQ(field(kPasswordField).state, CPFS_HIDDEN) << screen();
    const auto outcome = session().submit();
    ASSERT_TRUE(outcome && outcome->lsa) << screen();

    expectSignedInWithTheClientsPassword(*outcome, "PUSHACCEPT");
    endSession();
    expectNoSecretInTheLogs({kDemoPassword, kApiSecret, kDemoSeed});
}

TEST_F(RemoteDesktopRoad, ARefusedPushHandsOutARandomPasswordAndThenAsksForThePassword)
{
    setUpNla({"PENDING", "DENIED"});
    startSession(CPUS_LOGON, 0, demosNlaLogon());
    ASSERT_TRUE(openRemoteTile()) << screen();
    const auto push = listItem(kMethodsField, "Approve login notification");
    ASSERT_TRUE(push.has_value()) << screen();
    ASSERT_TRUE(session().choose(kMethodsField, *push));
    const auto outcome = session().submit();
    ASSERT_TRUE(outcome && outcome->lsa) << screen();

    EXPECT_NE(outcome->lsa->status, 0u);
    const auto logon = readPackedLogon(session().lastSerializationBytes());
    ASSERT_TRUE(logon.has_value());
    EXPECT_EQ(logon->password.size(), 25u);
    EXPECT_FALSE(logon->password == wideText(kDemoPassword));
    EXPECT_FALSE(session().signedInUser().has_value());
    // The password the client brought is gone with the failed attempt: the next layout asks.
    ASSERT_TRUE(session().select(0));
    ASSERT_TRUE(qvtest::eventually([&] { return field(kPasswordField).state != CPFS_HIDDEN; }))
        << screen();
    EXPECT_TRUE(passwordFieldEverShown());
    endSession();
    expectNoSecretInTheLogs({kDemoPassword, kApiSecret, kDemoSeed});
}

TEST_F(RemoteDesktopRoad, ABypassedUserIsSignedInByTheHostAlone)
{
    setUpNla({"PENDING", "ACCEPTED"},
              [](nlohmann::json& configuration) { configuration["user_bypass"] = {"demo"}; });
    startSession(CPUS_LOGON, 0, demosNlaLogon());
    const auto tile = session().defaultSelection();
    ASSERT_TRUE(tile && session().select(*tile)) << screen();
    ASSERT_TRUE(signedInByTheHost()) << screen();

    const auto submits = session().submits();
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_TRUE(submits[0].automatic);
    // The tile the user selected is the one the auto-logon names: submitted as it stands.
    EXPECT_EQ(selections(), std::make_pair(1, 0));
    ASSERT_TRUE(submits[0].lsa.has_value());
    EXPECT_EQ(submits[0].lsa->status, 0u);
    EXPECT_TRUE(requestsTo(Endpoint::PushPoll).empty());
    endSession();
    expectNoSecretInTheLogs({kDemoPassword, kApiSecret, kDemoSeed});
}

// The security key through the WebAuthn service: demo has a "fido2" factor whose credential the
// machine's USB key holds. The service's dialog, with the tile's window, asks the key; the LSA
// receives the password the client brought.
TEST_F(RemoteDesktopRoad, TheServicesDialogWithTheKeyAndTheNlaPasswordSignIn)
{
    const KeyCredential credential = newKeyCredential();
    startServer([&](qvtestidp::ServerConfig& config) {
        giveDemoSecurityKeys(config, {credential});
        config.sameRequestId = false;
    });
    setUpMachine([](nlohmann::json& configuration) { configuration["store_seeds"] = false; },
                 [&](qvlogonui::MachineProfile& profile) {
                     profile.clocks.monotonicRate = 20;
                     // Connect's deadline follows the system time, which stands still.
                     profile.clocks.systemTime = realUnixSeconds() * kTicksPerSecond;
                     makeRemote(profile);
                     profile.securityKeys.push_back(usbKey("Demo key", {credential}));
                 });
    startSession(CPUS_LOGON, 0, demosNlaLogon());
    ASSERT_TRUE(openRemoteTile()) << screen();
    const auto key = listItem(kMethodsField, kSecurityKeyMethod);
    ASSERT_TRUE(key.has_value()) << screen();
    ASSERT_TRUE(session().choose(kMethodsField, *key));
    EXPECT_EQ(field(kPasswordField).state, CPFS_HIDDEN) << "the client brought the password";
    EXPECT_NE(field(kSubmitField).state, CPFS_HIDDEN) << screen();
    const auto outcome = session().submit();
    ASSERT_TRUE(outcome && outcome->lsa) << screen();

    EXPECT_NE(std::find(outcome->statusMessages.begin(), outcome->statusMessages.end(),
                        kWebAuthnStarted),
              outcome->statusMessages.end())
        << screen();
    const auto calls = qvsim::webAuthnGetAssertionCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].window, nullptr) << "the dialog has the window LogonUI lent the tile";
    EXPECT_EQ(calls[0].assertionKey, "Demo key");
    EXPECT_EQ(server().fidoSignCount("demo", credential.idBase64()), 1u);

    expectSignedInWithTheClientsPassword(*outcome, "FIDO2");
    endSession();
    expectSecurityKeysAtRest();
    expectNoSecretInTheLogs({kDemoPassword, kApiSecret, kDemoSeed});
}

// ---- A client that brought jdoe's card logon ----

class RemoteCardRoad : public RemoteDesktopRoad {
protected:
    void setUpRemoteCards(const std::vector<std::string>& approvalScript = {"PENDING", "ACCEPTED"},
                          const std::function<void(nlohmann::json&)>& configure = {})
    {
        setUpCards(approvalScript, makeRemote, configure);
    }

    // The placeholder without user, selected: its reading brings jdoe's card tile.
    bool readClientCard()
    {
        if (session().tiles().size() != 1) return false;
        if (!tileOf(kPlaceholderTitle, "").has_value()) return false;
        return readCards(0);
    }

    // jdoe's card tile selected and laid out with its methods.
    bool openCardTile()
    {
        const auto tile = firstCardTile();
        if (!tile || !session().select(*tile)) return false;
        return qvtest::eventually([&] {
            return field(kSubmitField).state != CPFS_HIDDEN &&
                   field(kMethodsField).state != CPFS_HIDDEN;
        });
    }

    std::optional<qvlogonui::SubmitOutcome> submitWithPush()
    {
        const auto push = listItem(kMethodsField, "Approve login notification");
        if (!push || !session().choose(kMethodsField, *push)) return std::nullopt;
        return session().submit();
    }
};

TEST_F(RemoteCardRoad, TheClientsCardLogonIsHandedBackAfterAnApprovedPush)
{
    // Another card of jdoe's lies in "Reader B": the reading takes the client's card only.
    setUpCards({"PENDING", "ACCEPTED"}, [](qvlogonui::MachineProfile& profile) {
        makeRemote(profile);
        auto second = profile.smartCards->readers.front();
        second.name = "Reader B";
        second.card->certificates = {{kJdoeUpn, "ctr-2"}};
        profile.smartCards->readers.push_back(second);
    });
    const auto client = jdoesCardLogon();
    startSession(CPUS_LOGON, 0, client);
    ASSERT_TRUE(readClientCard()) << screen();
    session().processEvents();
    EXPECT_EQ(cardTiles().size(), 1u) << screen();
    const auto connections = qvsim::smartCardConnections();
    EXPECT_FALSE(connections.empty());
    for (const auto& connection : connections)
        EXPECT_EQ(connection.reader, "Reader A") << "a card the client did not name was read";
    ASSERT_TRUE(openCardTile()) << screen();
    EXPECT_EQ(field(kPinField).state, CPFS_HIDDEN) << "the client brought the PIN\n" << screen();
    const auto outcome = submitWithPush();
    ASSERT_TRUE(outcome && outcome->lsa) << screen();

    EXPECT_TRUE(sameBytes(session().lastSerializationBytes(), qvlogonui::packRemoteLogon(client)))
        << "the client's block is handed back byte for byte";
    expectSignedIn(*outcome, "Reader A", "ctr-1", 13);
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"success", "PUSHACCEPT", "jdoe"}}));
    endSession();
    expectNoSecretInTheLogs(secrets());
}

TEST_F(RemoteCardRoad, ABypassedUserIsSignedInWithoutAnyUserStep)
{
    setUpRemoteCards({"PENDING", "ACCEPTED"},
                     [](nlohmann::json& configuration) { configuration["user_bypass"] = {"jdoe"}; });
    startSession(CPUS_LOGON, 0, jdoesCardLogon());
    ASSERT_TRUE(readClientCard()) << screen();
    // LogonUI selects the default tile of the new list, the card tile, which submits by itself.
    ASSERT_EQ(session().defaultSelection(), firstCardTile()) << screen();
    const auto selectedBefore = selections();
    ASSERT_TRUE(session().select(*session().defaultSelection()));
    ASSERT_TRUE(signedInByTheHost()) << screen();
    EXPECT_EQ(session().signedInUser(), kJdoeUpn);
    const auto submits = session().submits();
    ASSERT_EQ(submits.size(), 1u) << "one submit for what the client sent";
    EXPECT_TRUE(submits[0].automatic);
    // The card tile the host selected is the one the auto-logon names: submitted as it stands.
    EXPECT_EQ(selections(),
              std::make_pair(selectedBefore.first + 1, selectedBefore.second));
    EXPECT_TRUE(requestsTo(Endpoint::PushPoll).empty());
    endSession();
    expectNoSecretInTheLogs(secrets());
}

TEST_F(RemoteCardRoad, AContainerNotOnTheCardLeavesTheClientsPinForANewLogon)
{
    setUpRemoteCards();
    startSession(CPUS_LOGON, 0, jdoesCardLogon("ctr-2"));
    ASSERT_TRUE(readClientCard()) << screen();
    ASSERT_TRUE(openCardTile()) << screen();
    EXPECT_EQ(field(kPinField).state, CPFS_HIDDEN) << "the client's PIN is used\n" << screen();
    const auto outcome = submitWithPush();
    ASSERT_TRUE(outcome && outcome->lsa) << screen();
    expectSignedIn(*outcome, "Reader A", "ctr-1", 13);
    const auto lines = moduleLog();
    const bool warned = std::any_of(lines.begin(), lines.end(), [](const auto& line) {
        return line.level == "WARN" &&
               line.text.find("The certificate container from the RDP connection was not found "
                              "on reader 'Reader A'") != std::string::npos;
    });
    EXPECT_TRUE(warned) << screen();
    endSession();
    expectNoSecretInTheLogs(secrets());
}

TEST_F(RemoteCardRoad, AWrongClientPinIsNotSubmittedAgain)
{
    setUpRemoteCards({"PENDING", "ACCEPTED"},
                     [](nlohmann::json& configuration) { configuration["user_bypass"] = {"jdoe"}; });
    startSession(CPUS_LOGON, 0, jdoesCardLogon("ctr-1", kWrongPin));
    ASSERT_TRUE(readClientCard()) << screen();
    ASSERT_TRUE(session().select(*firstCardTile()));
    // The host submits what the client sent by itself; the LSA refuses the PIN.
    ASSERT_TRUE(qvtest::eventually(
        [&] {
            session().processEvents();
            return !session().submits().empty();
        },
        std::chrono::seconds(30)))
        << screen();
    EXPECT_FALSE(session().signedInUser().has_value());
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 2u);

    // The next selection asks for the PIN, and nothing is submitted by itself again.
    const auto tile = firstCardTile();
    ASSERT_TRUE(tile.has_value()) << screen();
    ASSERT_TRUE(session().select(*tile));
    ASSERT_TRUE(qvtest::eventually([&] { return field(kPinField).state != CPFS_HIDDEN; }))
        << screen();
    session().processEvents();
    EXPECT_EQ(session().submits().size(), 1u) << screen();
    EXPECT_EQ(qvsim::smartCardPinTriesLeft("Reader A"), 2u) << "the card lost one try only";
    endSession();
    expectNoSecretInTheLogs(secrets());
}

// The client sent its PIN without naming its card while "Reader A" was the one reader connected;
// then a card of jdoe's whose PIN is another comes in a reader the client never meant. jdoe needs
// no second factor. That card asks for its own PIN: nothing is submitted by itself with the
// client's PIN and the card keeps its tries; its own PIN signs jdoe in.
enum class LaterReader {
    Another,   // "Reader B" is connected after the logon came; "Reader A" stays, empty
    SameName,  // "Reader A", with the card the client meant, is unplugged, and another reader is
               // plugged in under its name
};

struct LaterReaderRoad {
    const char* name;
    LaterReader later;
};

void PrintTo(const LaterReaderRoad& road, std::ostream* os) { *os << road.name; }

class ClientPinRoad : public RemoteCardRoad, public ::testing::WithParamInterface<LaterReaderRoad> {
};

TEST_P(ClientPinRoad, ReachesNoCardOfAReaderConnectedAfterIt)
{
    const LaterReaderRoad& road = GetParam();
    const bool sameName = road.later == LaterReader::SameName;
    const std::string laterReader = sameName ? "Reader A" : "Reader B";
    const std::string laterPin = "Rb8Xk2Qm";
    setUpCards(
        {"PENDING", "ACCEPTED"},
        [&](qvlogonui::MachineProfile& profile) {
            makeRemote(profile);
            auto later = profile.smartCards->readers.front();
            later.name = "Reader B";
            later.card->certificates = {{kJdoeUpn, "ctr-2"}};
            later.card->pin = laterPin;
            profile.smartCards->readers.push_back(later);
            if (!sameName) profile.smartCards->readers.front().card->inserted = false;
        },
        [](nlohmann::json& configuration) { configuration["user_bypass"] = {"jdoe"}; });
    // The later card is connected only once the provider took the client's logon.
    const qvsim::SmartCard laterCard = qvsim::removeSmartCard("Reader B");
    qvsim::unplugSmartCardReader("Reader B");
    startSession(CPUS_LOGON, 0, pinOnlyLogon(kJdoePin));
    if (sameName) {
        qvsim::unplugSmartCardReader("Reader A");
        // A user takes seconds to plug in another reader; the provider sees the first one go.
        ASSERT_TRUE(qvtest::eventually([&] {
            return logged("INFO", "RDP smart card logon without NLA: reader 'Reader A' is gone, "
                                  "the PIN received will be requested again");
        })) << "the reader's going was not seen\n"
            << screen();
    }
    qvsim::plugInSmartCardReader({laterReader, 0x20, laterCard});
    ASSERT_TRUE(readClientCard()) << screen();
    session().processEvents();
    ASSERT_EQ(cardTiles().size(), 1u) << screen();

    ASSERT_TRUE(session().select(*firstCardTile()));
    ASSERT_TRUE(qvtest::eventually([&] {
        return field(kSubmitField).state != CPFS_HIDDEN && field(kPinField).state != CPFS_HIDDEN;
    })) << "the card asks for its own PIN\n"
        << screen();
    ASSERT_FALSE(qvtest::eventually(
        [&] {
            session().processEvents();
            return !session().submits().empty();
        },
        std::chrono::seconds(3)))
        << "submitted by itself\n" << screen();
    EXPECT_TRUE(qvsim::lsaCalls().empty());
    EXPECT_EQ(qvsim::smartCardPinTriesLeft(laterReader), 3u) << "the card kept its tries";

    ASSERT_TRUE(session().type(kPinField, wideText(laterPin)));
    const auto outcome = session().submit();
    ASSERT_TRUE(outcome && outcome->lsa) << screen();
    EXPECT_FALSE(outcome->automatic);
    expectSignedIn(*outcome, laterReader, "ctr-2", 13);
    EXPECT_EQ(session().submits().size(), 1u);
    EXPECT_EQ(qvsim::smartCardPinTriesLeft(laterReader), 3u);
    endSession();
    std::vector<std::string> secretsToo = secrets();
    secretsToo.push_back(laterPin);
    expectNoSecretInTheLogs(secretsToo);
}

const LaterReaderRoad kLaterReaderRoads[] = {
    {"AnotherReader", LaterReader::Another},
    {"AReaderPluggedInUnderTheNameOfTheOneThatWent", LaterReader::SameName},
};

INSTANTIATE_TEST_SUITE_P(Roads, ClientPinRoad, ::testing::ValuesIn(kLaterReaderRoads),
                         [](const ::testing::TestParamInfo<LaterReaderRoad>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace qve2e
