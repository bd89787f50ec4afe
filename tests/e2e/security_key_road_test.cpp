// The security-key roads of the demo user, given a FIDO2 key ("fido2") as a second factor that the
// server verifies for real: password typed, "Use registered FIDO2 device" chosen in 2FA Methods,
// Submit. The stand-in's software keys answer libfido2 inside the product's module; the server
// checks every assertion's signature, challenge, origin, flags and counter. A USB key touched, a
// key held to an NFC reader, and in a Remote Desktop session the WebAuthn service's dialog sign
// in; a key that times out, is unknown, forged, cloned or lacks the PIN the server requires, a
// wrong PIN and a cancel sign nobody in.
//
// The steady clock runs 20 times as fast as real time (the validator's 1-second passes, the keys'
// presence time-outs), or stands still where a road counts the passes; the system time stands
// still, so that Connect's 160-second deadline never passes. The user's hands (a touch, a key
// plugged in, a card tapped) act from another thread once the tile asks for them; such a key has
// no presence time-out. After every road no key handle is open, no request waits, no WebAuthn
// assertion is held, no thread of the module runs, and no log holds the password, the PIN or
// the API secret.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/module_thread.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "platform/sim/security_keys.h"
#include "platform/sim/webauthn.h"
#include "runtime/base64.h"
#include "tests/e2e/road_fixture.h"
#include "tests/support/fido_signing.h"
#include "tests/support/program_run.h"
#include "tests/support/secret_scan.h"
#include "tests/support/steady_clock_driver.h"

namespace qve2e {
namespace {

using qvtestidp::Endpoint;

constexpr DWORD kDeviceMessageField = 15;
const std::string kPin = "4821";
const std::string kWrongPin = "1739";

constexpr const char* kTouch = "Touch your security key.";
constexpr const char* kTap = "Tap your security key on the reader.";
constexpr const char* kConnectKey = "Connect a FIDO2 device key or NFC reader.";
constexpr const char* kFidoUnavailable =
    "FIDO2 authenticators are not available at this moment.\nPlease proceed with a different "
    "second-factor.";
constexpr const char* kCancelled = "The login was cancelled.";
constexpr const char* kInternalError =
    "There was an internal error. Please contact your administrator for assistance.";
constexpr const char* kUnknownSecurityKey =
    "This security key doesn't look familiar. Please try a different one.";
constexpr const char* kNoPin =
    "PIN is required but your device does not have a PIN configured. Please try a different one.";

bool holds(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A key whose presence only a touch gives, and that waits for it without limit.
qvlogonui::ProfileSecurityKey waitingUsbKey(const std::string& name,
                                            const std::vector<KeyCredential>& credentials)
{
    auto key = usbKey(name, credentials);
    key.key.presence = qvsim::SecurityKeyPresence::Wait;
    key.key.presenceTimeout = std::chrono::milliseconds(0);
    return key;
}

// The user pulls `out` out and plugs `in` in, between two sessions.
void swapKeys(const std::string& out, const std::string& in)
{
    qvsim::unplugSecurityKey(out);
    qvsim::plugSecurityKey(in);
}

// The flags byte of the authenticator data a complete request carried (base64url).
std::optional<std::uint8_t> completedFlags(const nlohmann::json& body)
{
    std::string text = body.at("response").value("authenticatorData", "");
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    const nc::SecureBuffer data =
        nc::crypto::base64DecodeSecure(nc::SecureBuffer(text.data(), text.size()));
    if (data.size() < 37) return std::nullopt;
    return static_cast<std::uint8_t>(data.c_str()[32]);
}

class SecurityKeyRoad : public RoadTest {
protected:
    // The server knows `known` for demo and asks for `verification`; `machine` gives the
    // machine its keys (and whatever else the road needs).
    void setUp(const std::vector<KeyCredential>& known,
               const std::function<void(qvlogonui::MachineProfile&)>& machine,
               const std::string& verification = "preferred")
    {
        startServer([&](qvtestidp::ServerConfig& config) {
            giveDemoSecurityKeys(config, known, verification);
            // Each session loads the module anew, with a request id of its own.
            config.sameRequestId = false;
        });
        setUpMachine({}, [&](qvlogonui::MachineProfile& profile) {
            profile.clocks.monotonicRate = 20;
            profile.clocks.systemTime = realUnixSeconds() * kTicksPerSecond;
            machine(profile);
        });
    }

    // A new session up to the submit: demo's tile laid out, the password typed, the security key
    // chosen.
    void prepareSignIn()
    {
        startSession();
        ASSERT_TRUE(selectDemo()) << screen();
        ASSERT_TRUE(session().type(kPasswordField, wideText(kDemoPassword)));
        const auto method = listItem(kMethodsField, kSecurityKeyMethod);
        ASSERT_TRUE(method.has_value()) << screen();
        ASSERT_TRUE(session().choose(kMethodsField, *method));
    }

    qvlogonui::SubmitOutcome submit()
    {
        const auto outcome = session().submit();
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(qvlogonui::SubmitOutcome{});
    }

    qvlogonui::SubmitOutcome signIn()
    {
        prepareSignIn();
        if (HasFatalFailure()) return {};
        return submit();
    }

    // The user's hand while the submit runs on this thread: once the tile shows `text` (or it
    // has not after a while, so that a failing road does not wait for ever), `act` runs on
    // another thread. The future tells whether the text had shown.
    std::future<bool> whenShown(const std::string& text, std::function<void()> act)
    {
        return std::async(std::launch::async, [this, text, act = std::move(act)] {
            const bool shown = waitForStatusText(text);
            act();
            return shown;
        });
    }

    void expectSignedIn(const qvlogonui::SubmitOutcome& outcome)
    {
        EXPECT_EQ(outcome.response, CPGSR_RETURN_CREDENTIAL_FINISHED) << screen();
        const auto logon = readPackedLogon(session().lastSerializationBytes());
        ASSERT_TRUE(logon.has_value());
        EXPECT_EQ(logon->user, "demo");
        EXPECT_TRUE(logon->password == u"Demo-Passw0rd") << "the typed password is handed out";
        ASSERT_TRUE(outcome.lsa.has_value());
        EXPECT_EQ(outcome.lsa->status, 0u);
        EXPECT_EQ(outcome.reportResult, S_OK);
        EXPECT_TRUE(session().signedInUser().has_value());
    }

    // The server verified one assertion of `credential`, which left its counter at `count`,
    // and heard of the success.
    void expectVerifiedBy(const KeyCredential& credential, std::uint32_t count)
    {
        EXPECT_EQ(requestsTo(Endpoint::FidoBegin).size(), 1u);
        EXPECT_EQ(requestsTo(Endpoint::FidoComplete).size(), 1u);
        EXPECT_EQ(server().fidoSignCount("demo", credential.idBase64()), count);
        EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
                  (std::vector<LoginResult>{{"success", "FIDO2", "demo"}}));
    }

    // An attempt the tile ends itself: the user reads `text`, nothing reaches the LSA.
    void expectEndedWith(const qvlogonui::SubmitOutcome& outcome, const std::string& text)
    {
        EXPECT_EQ(outcome.response, CPGSR_NO_CREDENTIAL_FINISHED) << screen();
        // The text, then the configuration's custom error message (none here) on a line of its
        // own.
        EXPECT_EQ(outcome.statusText, text + "\r\n") << screen();
        EXPECT_EQ(outcome.statusIcon, CPSI_ERROR);
        EXPECT_FALSE(outcome.serialization.has_value());
        EXPECT_FALSE(outcome.lsa.has_value());
        EXPECT_TRUE(qvsim::lsaCalls().empty()) << "the LSA received a logon";
        EXPECT_FALSE(session().signedInUser().has_value());
    }

    // Ends the session; the keys, the service and the module's threads are at rest, and no log
    // holds a secret.
    void endRoad(const std::vector<std::string>& moreSecrets = {})
    {
        endSession();
        expectSecurityKeysAtRest();
        std::vector<std::string> secrets{kDemoPassword, kApiSecret};
        secrets.insert(secrets.end(), moreSecrets.begin(), moreSecrets.end());
        expectNoSecretInTheLogs(secrets);
    }

    // The getAssertion requests `key` received.
    static std::vector<qvsim::SecurityKeyRequest> assertions(const std::string& key)
    {
        std::vector<qvsim::SecurityKeyRequest> found;
        for (auto& request : qvsim::securityKeyRequests(key))
            if (request.command == 0x02) found.push_back(std::move(request));
        return found;
    }
};

TEST_F(SecurityKeyRoad, ATouchedUsbKeySignsInWithAKerberosLogonAndTheServerKeepsItsCounter)
{
    KeyCredential credential = newKeyCredential();
    credential.signCount = 41;
    setUp({credential}, [&](qvlogonui::MachineProfile& profile) {
        profile.securityKeys.push_back(waitingUsbKey("Demo key", {credential}));
    });
    prepareSignIn();
    auto touch = whenShown(kTouch, [&] { session().touchSecurityKey("Demo key"); });
    const auto outcome = submit();
    EXPECT_TRUE(touch.get()) << "the tile never asked for the touch";

    EXPECT_EQ(outcome.connect, S_OK);
    EXPECT_EQ(outcome.statusMessages.front(), "Connecting...");
    EXPECT_TRUE(holds(outcome.statusMessages, kTouch));
    expectSignedIn(outcome);
    const auto logon = readPackedLogon(session().lastSerializationBytes());
    ASSERT_TRUE(logon.has_value());
    EXPECT_EQ(logon->messageType, 2u) << "a KERB_INTERACTIVE_UNLOCK_LOGON for a logon";
    EXPECT_EQ(logon->domain, ".");

    const auto asked = assertions("Demo key");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].rpId, kRelyingParty);
    EXPECT_EQ(asked[0].allowList, std::vector<std::vector<std::uint8_t>>{credential.id});
    EXPECT_EQ(asked[0].presence, qvsim::SecurityKeyPresenceEnd::Touched);
    expectVerifiedBy(credential, 42);
    endRoad();
}

// The server requires user verification and the key has a PIN: the tile asks for the PIN
// before the touch.
class PinSecurityKeyRoad : public SecurityKeyRoad {
protected:
    // Up to the submit: demo's tile laid out, the password typed, the key chosen.
    void setUpPinRoad(const KeyCredential& credential)
    {
        setUp(
            {credential},
            [&](qvlogonui::MachineProfile& profile) {
                auto key = waitingUsbKey("Demo key", {credential});
                key.key.pinState = qvsim::SecurityKeyPin::Set;
                key.key.pin = kPin;
                profile.securityKeys.push_back(key);
            },
            "required");
        prepareSignIn();
    }
};

TEST_F(PinSecurityKeyRoad, TheRightPinAndATouchSignIn)
{
    const KeyCredential credential = newKeyCredential();
    setUpPinRoad(credential);
    const auto asked = submit();
    EXPECT_EQ(asked.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED) << screen();
    EXPECT_FALSE(asked.lsa.has_value());
    EXPECT_NE(field(kDeviceMessageField).text.value_or("").find("Enter your security PIN:"),
              std::string::npos)
        << screen();
    EXPECT_NE(field(kOtpField).state, CPFS_HIDDEN) << screen();
    EXPECT_TRUE(assertions("Demo key").empty()) << "the PIN comes before the touch";

    ASSERT_TRUE(session().type(kOtpField, wideText(kPin)));
    auto touch = whenShown(kTouch, [&] { session().touchSecurityKey("Demo key"); });
    const auto outcome = submit();
    EXPECT_TRUE(touch.get()) << "the tile never asked for the touch";
    expectSignedIn(outcome);

    const auto made = assertions("Demo key");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].pinTokenUsed);
    EXPECT_EQ(made[0].presence, qvsim::SecurityKeyPresenceEnd::Touched);
    const auto completed = bodiesTo(Endpoint::FidoComplete);
    ASSERT_EQ(completed.size(), 1u);
    const auto flags = completedFlags(completed[0]);
    ASSERT_TRUE(flags.has_value());
    EXPECT_EQ(*flags & 0x05, 0x05) << "the server saw the user present and verified";
    expectVerifiedBy(credential, 1);
    endRoad({kPin});
}

TEST_F(PinSecurityKeyRoad, AWrongPinHandsOutARandomPasswordThatTheLsaRejects)
{
    const KeyCredential credential = newKeyCredential();
    setUpPinRoad(credential);
    ASSERT_EQ(submit().response, CPGSR_NO_CREDENTIAL_NOT_FINISHED) << screen();
    ASSERT_TRUE(session().type(kOtpField, wideText(kWrongPin)));
    const auto outcome = submit();

    EXPECT_EQ(outcome.response, CPGSR_RETURN_CREDENTIAL_FINISHED) << screen();
    const auto logon = readPackedLogon(session().lastSerializationBytes());
    ASSERT_TRUE(logon.has_value());
    EXPECT_EQ(logon->user, "demo");
    EXPECT_EQ(logon->password.size(), 25u);
    EXPECT_FALSE(logon->password == u"Demo-Passw0rd");
    ASSERT_TRUE(outcome.lsa.has_value());
    EXPECT_EQ(outcome.lsa->status, 0xC000006Du);
    EXPECT_EQ(outcome.resultText, "Sorry, something you entered was incorrect.\r\n");
    EXPECT_FALSE(session().signedInUser().has_value());
    EXPECT_EQ(qvsim::securityKeyPinTries("Demo key"), 7u);
    EXPECT_TRUE(assertions("Demo key").empty()) << "no assertion without the right PIN";
    EXPECT_TRUE(requestsTo(Endpoint::FidoComplete).empty());
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"aborted", "FIDO2", "demo"}}));
    endRoad({kPin, kWrongPin});
}

TEST_F(SecurityKeyRoad, AnNfcKeyTappedOnTheReaderSignsIn)
{
    const KeyCredential credential = newKeyCredential();
    setUp({credential}, [&](qvlogonui::MachineProfile& profile) {
        addNfcKey(profile, "Tap key", "NFC Reader", {credential});
    });
    prepareSignIn();
    // The key lies beside the reader until the tile asks for the tap.
    session().removeCard("NFC Reader");
    auto tap = whenShown(kTap, [&] { session().insertCard("NFC Reader"); });
    const auto outcome = submit();
    EXPECT_TRUE(tap.get()) << "the tile never asked for the tap";

    EXPECT_FALSE(holds(outcome.statusMessages, kTouch)) << "no USB key is there to touch";
    expectSignedIn(outcome);
    const auto made = assertions("Tap key");
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].frontEnd, qvsim::SecurityKeyFrontEnd::Apdu);
    EXPECT_EQ(made[0].presence, qvsim::SecurityKeyPresenceEnd::Given) << "the tap is presence";
    expectVerifiedBy(credential, 1);
    endRoad();
}

// The PIN road played by qvlogonui as a user plays it from a script: its output shows field 17
// (the PIN) as a password field, so neither it nor the module's log holds the PIN.
TEST_F(SecurityKeyRoad, QvlogonuiPlaysThePinRoadWithoutPrintingThePin)
{
    const KeyCredential credential = newKeyCredential();
    startServer([&](qvtestidp::ServerConfig& config) {
        giveDemoSecurityKeys(config, {credential}, "required");
    });
    nlohmann::json profile = nlohmann::json::parse(qvlogonui::defaultProfileText());
    profile["identity_server"]["url"] = server().baseUrl();
    profile["log_level"] = 6;
    profile["clocks"] = {{"monotonic_rate", 20}, {"system_time", realUnixSeconds()}};
    profile["security_keys"] = nlohmann::json::array(
        {{{"name", "Demo key"},
          {"pin", kPin},
          {"presence", "wait"},
          {"presence_timeout_ms", 0},
          {"credentials",
           nlohmann::json::array({{{"rp_id", kRelyingParty},
                                   {"id", credential.idBase64()},
                                   {"private_key", credential.privateKeyPem}}})}}});
    qvtest::TempDir files;
    const std::string profilePath = files.write("profile.json", profile.dump());
    const std::string scriptPath = files.write("pin.script",
                                               "select 0\n"
                                               "wait-shown 27\n"
                                               "type 12 Demo-Passw0rd\n"
                                               "choose 14 \"Use registered FIDO2 device\"\n"
                                               "submit\n"
                                               "type 17 " + kPin + "\n"
                                               "key \"Demo key\" touch\n"
                                               "submit\n");

    const qvtest::ProgramRun run = qvtest::runProgram(
        QVLOGONUI_PROGRAM,
        {"--machine-root", root_.path(), "--profile", profilePath, "--script", scriptPath});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with("== Signed in: .\\demo\n")) << run.out;
    EXPECT_EQ(qvtest::findSecret(run.out, kPin), std::string::npos) << "qvlogonui printed the PIN";
    EXPECT_EQ(qvtest::findSecret(run.err, kPin), std::string::npos) << "qvlogonui printed the PIN";
    EXPECT_EQ(server().fidoSignCount("demo", credential.idBase64()), 1u);
    expectNoSecretInTheLogs({kDemoPassword, kApiSecret, kPin});
}

// ---- A Remote Desktop session: the WebAuthn service's dialog ----

class RemoteSecurityKeyRoad : public SecurityKeyRoad {
protected:
    // A remote session that handed in no logon; the service's dialog asks the machine's plugged
    // USB key unless `outcomes` script it.
    void setUpRemote(const KeyCredential& credential,
                     const std::vector<qvsim::WebAuthnOutcome>& outcomes = {})
    {
        setUp({credential}, [&](qvlogonui::MachineProfile& profile) {
            qvlogonui::ProfileSession remote;
            remote.remote = true;
            profile.session = remote;
            profile.securityKeys.push_back(usbKey("Demo key", {credential}));
            if (!outcomes.empty())
                profile.webAuthn = qvlogonui::ProfileWebAuthn{std::nullopt, outcomes};
        });
    }
};

TEST_F(RemoteSecurityKeyRoad, TheServicesDialogAsksTheKeyAndSignsIn)
{
    const KeyCredential credential = newKeyCredential();
    setUpRemote(credential);
    const auto outcome = signIn();

    EXPECT_TRUE(holds(outcome.statusMessages, kWebAuthnStarted)) << screen();
    expectSignedIn(outcome);
    const auto calls = qvsim::webAuthnGetAssertionCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].window, nullptr) << "the dialog has the window LogonUI lent the tile";
    EXPECT_EQ(calls[0].rpId, kRelyingParty);
    EXPECT_EQ(calls[0].assertionKey, "Demo key");
    ASSERT_TRUE(calls[0].allowList.has_value());
    ASSERT_EQ(calls[0].allowList->size(), 1u);
    EXPECT_EQ(calls[0].allowList->front().id, credential.id);
    EXPECT_EQ(assertions("Demo key").front().frontEnd, qvsim::SecurityKeyFrontEnd::Service);
    expectVerifiedBy(credential, 1);
    endRoad();
}

TEST_F(RemoteSecurityKeyRoad, TheDialogCancelledEndsTheAttempt)
{
    const KeyCredential credential = newKeyCredential();
    // The user closes the dialog: the service answers HRESULT_FROM_WIN32(ERROR_CANCELLED).
    setUpRemote(credential,
                {qvsim::WebAuthnOutcome::returning(static_cast<std::int32_t>(0x800704C7))});
    const auto outcome = signIn();

    EXPECT_TRUE(holds(outcome.statusMessages, kWebAuthnStarted)) << screen();
    expectEndedWith(outcome, kCancelled);
    EXPECT_EQ(qvsim::webAuthnGetAssertionCalls().size(), 1u);
    EXPECT_TRUE(requestsTo(Endpoint::FidoComplete).empty());
    endRoad();
}

TEST_F(RemoteSecurityKeyRoad, WithoutTheServiceTheKeyCannotBeSubmitted)
{
    const KeyCredential credential = newKeyCredential();
    setUpRemote(credential);
    qvsim::setLibraryPresent("webauthn", false);
    startSession();
    const auto tile = demoTile(session());
    ASSERT_TRUE(tile && session().select(*tile));
    // The key is the method preselected at load: the tile refuses it there already. The refusal
    // reaches LogonUI as events (the status text, the status shown, Submit hidden) that need not
    // all have come when one has: wait for all three.
    const auto refused = [&] {
        return field(kStatusField).text.value_or("").find(kFidoUnavailable) != std::string::npos &&
               field(kStatusField).state != CPFS_HIDDEN && field(kSubmitField).state == CPFS_HIDDEN;
    };
    ASSERT_TRUE(qvtest::eventually(refused)) << screen();
    EXPECT_EQ(field(kMethodsField).items.front(), kSecurityKeyMethod) << screen();
    EXPECT_NE(field(kStatusField).state, CPFS_HIDDEN) << screen();

    // Another method can be submitted.
    const auto push = listItem(kMethodsField, "Approve login notification");
    ASSERT_TRUE(push.has_value()) << screen();
    ASSERT_TRUE(session().choose(kMethodsField, *push));
    EXPECT_NE(field(kSubmitField).state, CPFS_HIDDEN) << screen();
    EXPECT_EQ(field(kStatusField).state, CPFS_HIDDEN) << screen();
    EXPECT_TRUE(qvsim::webAuthnGetAssertionCalls().empty());
    EXPECT_TRUE(requestsTo(Endpoint::FidoBegin).empty());
    endRoad();
}

// ---- The user's hands while the tile waits ----

TEST_F(SecurityKeyRoad, ACancelWhileTheKeyWaitsForItsTouchEndsTheAttemptAndLeavesNoWorker)
{
    const KeyCredential credential = newKeyCredential();
    setUp({credential}, [&](qvlogonui::MachineProfile& profile) {
        profile.securityKeys.push_back(waitingUsbKey("Demo key", {credential}));
    });
    prepareSignIn();
    // The steady clock stands still: each of the tile's passes waits for the test to move it, so
    // that the user's cancel comes while the key waits for its touch.
    const std::size_t threadsBefore = qvsim::moduleThreadsRunning();
    qvsim::setSteadyClock(qvtest::steadyNow());
    std::atomic<bool> submitted{false};
    auto passes = std::async(std::launch::async, [&] {
        const bool waited = qvsim::waitUntilSecurityKeyWaits("Demo key");
        qvtest::advanceSteadyClockUntil([&] { return submitted.load(); }, qvtest::SECOND, 30);
        return waited;
    });
    const auto outcome = session().submitCancellingAfter(3);
    submitted = true;
    EXPECT_TRUE(passes.get()) << "the key never waited for its touch";
    ASSERT_TRUE(outcome.has_value());

    expectEndedWith(*outcome, kCancelled);
    EXPECT_GE(qvsim::securityKeyCancels("Demo key"), 1u);
    const auto asked = assertions("Demo key");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].cancelled);
    EXPECT_EQ(asked[0].presence, qvsim::SecurityKeyPresenceEnd::Cancelled);
    EXPECT_TRUE(requestsTo(Endpoint::FidoComplete).empty());
    // The key's worker ends with its cancelled request: the module runs no thread of its own any
    // more, and the host unloads it at its first DllCanUnloadNow.
    EXPECT_TRUE(qvtest::eventually(
        [&] { return qvsim::moduleThreadsRunning() <= threadsBefore; }, std::chrono::seconds(5)))
        << qvsim::moduleThreadsRunning() << " thread(s) of the module run, " << threadsBefore
        << " before the submit";
    session().unload();
    std::vector<std::int64_t> answers;
    for (const auto& call : session().log().records())
        if (call.method == "DllCanUnloadNow" && call.result) answers.push_back(*call.result);
    EXPECT_EQ(answers, std::vector<std::int64_t>{S_OK});
    endRoad();
}

TEST_F(SecurityKeyRoad, AKeyPluggedInWhileTheTileAsksForOneIsTouchedAndSignsIn)
{
    const KeyCredential credential = newKeyCredential();
    setUp({credential}, [&](qvlogonui::MachineProfile& profile) {
        auto key = waitingUsbKey("Demo key", {credential});
        key.key.plugged = false;
        profile.securityKeys.push_back(key);
    });
    prepareSignIn();
    auto plug = whenShown(kConnectKey, [&] { session().plugSecurityKey("Demo key"); });
    auto touch = whenShown(kTouch, [&] { session().touchSecurityKey("Demo key"); });
    const auto outcome = submit();
    EXPECT_TRUE(plug.get()) << "the tile never asked for a key";
    EXPECT_TRUE(touch.get()) << "the tile never asked for the touch";

    const auto& shown = outcome.statusMessages;
    const auto connectAt = std::find(shown.begin(), shown.end(), kConnectKey);
    const auto touchAt = std::find(shown.begin(), shown.end(), kTouch);
    EXPECT_LT(connectAt, touchAt) << "first the key is asked for, then its touch";
    expectSignedIn(outcome);
    EXPECT_EQ(assertions("Demo key").size(), 1u);
    expectVerifiedBy(credential, 1);
    endRoad();
}

// ---- Keys that sign nobody in ----

enum class RefusedKey {
    Silent,               // the user never touches it: the key's presence time-out passes
    Unknown,              // it holds a credential of demo's the server does not know
    Forged,               // the known credential's id, signed with another private key
    LowerCounterClone,    // a copy of the known credential whose counter lags the original's
    NoPinUnderRequired,   // the server requires user verification; the key has no PIN
};

struct RefusedRoad {
    const char* name;
    RefusedKey key;
    const char* text;  // what the tile tells the user
};

void PrintTo(const RefusedRoad& road, std::ostream* os) { *os << road.name; }

class RefusedSecurityKeyRoad : public SecurityKeyRoad,
                               public ::testing::WithParamInterface<RefusedRoad> {};

TEST_P(RefusedSecurityKeyRoad, SignsNobodyInAndTellsTheUserWhy)
{
    const RefusedRoad& road = GetParam();
    KeyCredential known = newKeyCredential();
    known.signCount = 10;
    KeyCredential onKey = known;
    switch (road.key) {
    case RefusedKey::Unknown: onKey = newKeyCredential(); break;
    case RefusedKey::Forged: onKey.privateKeyPem = newKeyCredential().privateKeyPem; break;
    case RefusedKey::LowerCounterClone: onKey.signCount = 5; break;
    default: break;
    }
    const bool clone = road.key == RefusedKey::LowerCounterClone;
    setUp({known},
          [&](qvlogonui::MachineProfile& profile) {
              auto key = usbKey("Demo key", {onKey});
              if (road.key == RefusedKey::Silent) {
                  key.key.presence = qvsim::SecurityKeyPresence::Never;
                  key.key.presenceTimeout = std::chrono::seconds(5);
              }
              profile.securityKeys.push_back(key);
              if (clone) {
                  auto original = usbKey("Original key", {known});
                  original.key.plugged = false;
                  profile.securityKeys.push_back(original);
              }
          },
          road.key == RefusedKey::NoPinUnderRequired ? "required" : "preferred");
    if (clone) {
        // The original signs in first and leaves its counter at the server.
        swapKeys("Demo key", "Original key");
        const auto first = signIn();
        ASSERT_TRUE(first.lsa && first.lsa->status == 0) << screen();
        ASSERT_EQ(server().fidoSignCount("demo", known.idBase64()), 11u);
        endSession();
        qvsim::clearLsaCalls();
        swapKeys("Original key", "Demo key");
    }
    const std::size_t resultsBefore = bodiesTo(Endpoint::Authenticated).size();

    const auto outcome = signIn();
    expectEndedWith(outcome, road.text);
    const auto results = loginResults(bodiesTo(Endpoint::Authenticated));
    ASSERT_EQ(results.size(), resultsBefore + 1);
    EXPECT_EQ(results.back(), (LoginResult{"cancelled", "FIDO2", "demo"}));
    if (road.key == RefusedKey::Silent) {
        const auto asked = assertions("Demo key");
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back().presence, qvsim::SecurityKeyPresenceEnd::TimedOut);
    }
    if (road.key == RefusedKey::Forged || clone) {
        EXPECT_EQ(requestsTo(Endpoint::FidoComplete).size(), clone ? 2u : 1u)
            << "the server judged the assertion";
        EXPECT_EQ(server().fidoSignCount("demo", known.idBase64()), clone ? 11u : 0u)
            << "a refused assertion moves no counter";
    }
    endSession();

    if (clone) {
        // The original still signs in: the refused clone moved nothing at the server.
        swapKeys("Demo key", "Original key");
        const auto again = signIn();
        expectSignedIn(again);
        EXPECT_EQ(server().fidoSignCount("demo", known.idBase64()), 12u);
        endSession();
    }
    expectSecurityKeysAtRest();
    expectNoSecretInTheLogs({kDemoPassword, kApiSecret});
}

const RefusedRoad kRefusedRoads[] = {
    {"PresenceWithheld", RefusedKey::Silent, "The login attempt timed out."},
    {"UnknownKey", RefusedKey::Unknown, kUnknownSecurityKey},
    {"ForgedSignature", RefusedKey::Forged, kInternalError},
    {"CloneWithALowerCounter", RefusedKey::LowerCounterClone, kInternalError},
    {"NoPinWhereRequired", RefusedKey::NoPinUnderRequired, kNoPin},
};

INSTANTIATE_TEST_SUITE_P(Roads, RefusedSecurityKeyRoad, ::testing::ValuesIn(kRefusedRoads),
                         [](const ::testing::TestParamInfo<RefusedRoad>& info) {
                             return info.param.name;
                         });

}  // namespace
}  // namespace qve2e
