// Logon attempts with a FIDO2 security key through the multi-factor tile, against the stand-in's
// software keys (through libfido2) and the test identity server, which verifies every assertion:
// a key touched when asked, the PIN asked for by a second Submit, the attempt's 160 seconds, the
// credential dialog, and a Remote Desktop session through the WebAuthn service.
//
// The steady clock is held: the validator's pauses pass when the test moves it on.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/security_keys.h"
#include "platform/sim/sessions.h"
#include "platform/sim/webauthn.h"
#include "tests/mfa/input_attempt_fixture.h"
#include "tests/support/software_keys.h"
#include "validators/fido2_attempt.h"
#include "validators/fido2_webauthn_validator.h"

namespace qvtest::mfa {
namespace {

const std::string kConnecting = "Connecting...";
const std::string kTouch = "Touch your security key.";
const std::string kValidating = "Validating FIDO2 data";

// `texts` with each run of one text kept once.
std::vector<std::string> distinctRuns(const std::vector<std::string>& texts)
{
    std::vector<std::string> runs;
    for (const std::string& text : texts)
        if (runs.empty() || runs.back() != text) runs.push_back(text);
    return runs;
}

bool contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class MfaSecurityKeyAttempt : public MfaInputAttempt {
protected:
    void SetUp() override
    {
        MfaInputAttempt::SetUp();
        qvsim::setSteadyClock(1000 * SECOND);
    }
    void TearDown() override
    {
        // The tile goes first, and with it its validator and the validator's workers.
        if (tileMade_ && !driver().finish().released) driver().release();
        expectNoSecurityKeyLeft();
        MfaInputAttempt::TearDown();
    }

    // The machine's key `key` with a credential of alice that the server knows; returns its id.
    std::string keyForAlice(const qvsim::SecurityKey& key)
    {
        qvsim::addSecurityKey(key);
        alice_.fido.push_back(putCredential(key.name, "alice"));
        return alice_.fido.back().id;
    }

    // alice's tile with the security key offered, selected and laid out.
    void selectSecurityKey(const nlohmann::json& keys = nlohmann::json::object())
    {
        selectWith({capability("f1", "Security key", "fido2")}, keys);
        tileMade_ = true;
    }

    nc::Validator::Step validatorStep() { return tile().validator()->GetStep(); }

    // Waits until the key is asked for its touch while `shown` shows "Touch your security key.",
    // touches it, and moves the held clock past the validator's pause once the key is selected.
    void touchWhenAsked(const std::string& key, const std::function<std::vector<std::string>()>& shown)
    {
        ASSERT_TRUE(eventually([&] { return contains(shown(), kTouch); }));
        ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits(key));
        qvsim::touchSecurityKey(key);
        ASSERT_TRUE(eventually([&] {
            return validatorStep() == nc::Validator::CheckAcceptFinished;
        }));
        qvsim::advanceSteadyClock(SECOND);
    }

    bool tileMade_ = false;
};

TEST_F(MfaSecurityKeyAttempt, AKeyTouchedWhenAskedSignsIn)
{
    const std::string id = keyForAlice(waitingForTouch(usbKey("Key")));
    selectSecurityKey();

    StatusSink status;
    auto connecting = std::async(std::launch::async, [&] { return driver().connect(&status); });
    touchWhenAsked("Key", [&] { return status.shown(); });
    EXPECT_EQ(connecting.get(), S_OK);
    EXPECT_EQ(distinctRuns(status.shown()),
              (std::vector<std::string>{kConnecting, kTouch, kValidating}));

    expectSignedIn(driver().getSerialization());
    EXPECT_EQ(server_->fidoSignCount("alice", id), 1u);
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::FidoBegin), 1u);
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::FidoComplete), 1u);
}

TEST_F(MfaSecurityKeyAttempt, AKeyNeverTouchedEndsAfterTheAttemptsTimeOfTheSteadyClock)
{
    // No presence time-out of the key's own: only the tile's 160 seconds end it, counted on the
    // steady clock that every wait of the attempt follows, not on the system time.
    qvsim::SecurityKey key = waitingForTouch(usbKey("Key"));
    key.presenceTimeout = std::chrono::milliseconds(0);
    keyForAlice(key);
    selectSecurityKey();
    // The system time held where it is, so that the test moves it on.
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    qvsim::setSystemTime(std::chrono::duration_cast<std::chrono::microseconds>(sinceEpoch).count() * 10);

    StatusSink status;
    auto connecting = std::async(std::launch::async, [&] { return driver().connect(&status); });
    ASSERT_TRUE(eventually([&] { return contains(status.shown(), kTouch); }));
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Key"));
    // The system time set far past the deadline: the tile's next pass goes on waiting.
    qvsim::advanceSystemTime(161 * 10'000'000LL);
    qvsim::advanceSteadyClock(SECOND);
    EXPECT_FALSE(eventually([&] { return isReady(connecting); }, REACTION_TIME))
        << "the attempt ended on the system time";
    StderrCapture capture;
    qvsim::advanceSteadyClock(160 * SECOND);
    EXPECT_EQ(connecting.get(), S_OK);

    expectAborted(driver().getSerialization(), "The login attempt timed out.");
    EXPECT_TRUE(has(lines(capture), "ERROR",
                    "Exception caught: (1426) There was an error validating the credential: "
                    "Connect device timed out."))
        << capture.text();
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::FidoComplete), 0u);
}

// A key that answers its touch with an assertion lacking its authenticator data: the key's
// answer is refused as it comes, the attempt ends with the key's error, and the key is not asked
// again nor the server asked to check what can never verify.
TEST_F(MfaSecurityKeyAttempt, AnAssertionWithoutAuthenticatorDataEndsTheAttemptAtOnce)
{
    keyForAlice(usbKey("Key"));
    qvsim::dropSecurityKeyAnswerMembers("Key", 0x02, {2});
    selectSecurityKey();

    StatusSink status;
    auto connecting = std::async(std::launch::async, [&] { return driver().connect(&status); });
    const auto answered = [] {
        for (const auto& request : qvsim::securityKeyRequests("Key"))
            if (request.command == 0x02 && request.status) return true;
        return false;
    };
    EXPECT_TRUE(eventually(answered));
    // The key's one answer ends the attempt: the tile's next pass, a second later, sees it.
    const bool atOnce = advanceSteadyClockUntil([&] { return isReady(connecting); }, SECOND, 3);
    EXPECT_TRUE(atOnce) << "the attempt went on after the key's answer";
    if (!atOnce) advanceSteadyClockUntil([&] { return isReady(connecting); }, SECOND, 200);
    EXPECT_EQ(connecting.get(), S_OK);
    expectAborted(driver().getSerialization(),
                  "There was an internal error. Please contact your administrator for assistance.");
    std::size_t assertions = 0;
    for (const auto& request : qvsim::securityKeyRequests("Key"))
        if (request.command == 0x02) ++assertions;
    EXPECT_EQ(assertions, 1u);
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::FidoComplete), 0u);
}

TEST_F(MfaSecurityKeyAttempt, ThePinIsAskedForAndTheSecondSubmitFinishes)
{
    // One USB key with a PIN, user verification preferred: the PIN is asked for at once.
    const std::string id = keyForAlice(waitingForTouch(withPin(usbKey("Key"))));
    selectSecurityKey();
    EXPECT_EQ(distinctRuns(submit()), std::vector<std::string>{kConnecting});
    for (const auto& request : qvsim::securityKeyRequests("Key"))
        EXPECT_EQ(request.presence, qvsim::SecurityKeyPresenceEnd::NotAsked) << "no touch asked yet";

    expectNotFinished(driver().getSerialization());
    EXPECT_EQ(text(FieldId::SecondFactorDeviceMessage), "Enter your security PIN:");
    EXPECT_TRUE(shown(FieldId::Otp));
    EXPECT_EQ(focused(), static_cast<int>(toIndex(FieldId::Otp)));

    typeInto(FieldId::Otp, u"4321");
    StatusSink status;
    auto connecting = std::async(std::launch::async, [&] { return driver().connect(&status); });
    ASSERT_TRUE(eventually([&] { return contains(status.shown(), kTouch); }));
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Key"));
    qvsim::touchSecurityKey("Key");
    EXPECT_EQ(connecting.get(), S_OK);
    EXPECT_EQ(distinctRuns(status.shown()), (std::vector<std::string>{kConnecting, kTouch}));

    expectSignedIn(driver().getSerialization());
    EXPECT_EQ(server_->fidoSignCount("alice", id), 1u);
    const auto asked = qvsim::securityKeyRequests("Key");
    ASSERT_FALSE(asked.empty());
    EXPECT_TRUE(asked.back().pinTokenUsed) << "the user was verified";
}

TEST_F(MfaSecurityKeyAttempt, InTheCredentialDialogTheTextsGoToItsStatusField)
{
    keyForAlice(waitingForTouch(usbKey("Key")));
    setAlicePassword("Correct-Horse-7");
    auto user = aliceWith(kAskForSecondFactor, {capability("f1", "Security key", "fido2")});
    user->SetPassword(nc::SecureWString(kWindowsPassword,
                                        std::char_traits<char16_t>::length(kWindowsPassword)));
    installWithProvider();
    makeTile(user, CPUS_CREDUI);
    tileMade_ = true;
    selectAndLoad();
    const std::size_t from = driver().log().records().size();
    const auto dialogTexts = [&] {
        std::vector<std::string> texts;
        const auto records = driver().log().records();
        for (std::size_t i = from; i < records.size(); ++i)
            if (records[i].direction == qvlogonui::CallDirection::ToHost &&
                records[i].method == "SetFieldString" &&
                records[i].fieldId == toIndex(FieldId::CredUIStatus))
                texts.push_back(records[i].arguments);
        return texts;
    };

    // The dialog never connects: GetSerialization runs Connect itself.
    auto serializing = std::async(std::launch::async, [&] { return driver().getSerialization(); });
    touchWhenAsked("Key", [&] {
        std::vector<std::string> texts;
        for (const std::string& quoted : dialogTexts())
            texts.push_back(quoted.size() >= 2 ? quoted.substr(1, quoted.size() - 2) : quoted);
        return texts;
    });
    const qvlogonui::SerializationAnswer answer = serializing.get();
    EXPECT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_TRUE(answer.blockHandedOut);
    const auto texts = distinctRuns(dialogTexts());
    EXPECT_TRUE(contains(texts, "\"" + kTouch + "\"")) << ::testing::PrintToString(texts);
    EXPECT_TRUE(contains(texts, "\"" + kValidating + "\"")) << ::testing::PrintToString(texts);
}

TEST_F(MfaSecurityKeyAttempt, ARemoteSessionAsksTheWebAuthnServiceOverTheTilesWindow)
{
    qvsim::Session session;
    session.remote = true;
    qvsim::setSession(session);
    const std::string id = keyForAlice(usbKey("Client key"));
    selectSecurityKey();
    EXPECT_TRUE(shown(FieldId::Submit)) << "the service is there";

    const std::vector<std::string> texts = submit();
    EXPECT_NE(dynamic_cast<nc::FIDO2WebAuthnValidator*>(tile().validator().get()), nullptr);
    EXPECT_EQ(distinctRuns(texts),
              (std::vector<std::string>{kConnecting,
                                        "We've initiated FIDO2 (WebAuthn) authentication.\nFollow "
                                        "the device prompts to authenticate and complete login."}));
    const auto calls = qvsim::webAuthnGetAssertionCalls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_NE(*tile().window, nullptr);
    EXPECT_EQ(calls[0].window, static_cast<const void*>(*tile().window))
        << "the window LogonUI lent the tile";
    EXPECT_EQ(calls[0].assertionKey, "Client key");

    expectSignedIn(driver().getSerialization());
    EXPECT_EQ(server_->fidoSignCount("alice", id), 1u);
}

// A Connect held while LogonUI's thread deselects the tile and selects it again: the attempt it
// started on is replaced, so it ends at once and asks nobody for anything (no touch, no request
// to a key or to the WebAuthn service, no push). It is held either before it makes its validator,
// or at the server, whose answer to the validator's first request (the security key's options,
// the push's start) comes only after the test has looked: the request is given up, not awaited.
// The GetSerialization that follows runs on the new attempt, which never had a Connect: it hands
// out nothing and shows nothing.
struct ReplacedConnectCase {
    const char* name;
    const char* type;
    bool remote;
    // The endpoint whose answer is held; none: Connect is held before it makes its validator.
    std::optional<qvtestidp::Endpoint> heldAnswer;
};
void PrintTo(const ReplacedConnectCase& c, std::ostream* os) { *os << c.name; }

class MfaReplacedConnect : public MfaSecurityKeyAttempt,
                           public ::testing::WithParamInterface<ReplacedConnectCase> {};

TEST_P(MfaReplacedConnect, ADeselectionEndsConnectAtOnceWithoutAskingAnything)
{
    const ReplacedConnectCase& c = GetParam();
    if (c.remote) {
        qvsim::Session session;
        session.remote = true;
        qvsim::setSession(session);
    }
    keyForAlice(waitingForTouch(usbKey("Key")));
    selectWith({capability("m1", "Method", c.type)});
    tileMade_ = true;
    ASSERT_TRUE(loadFinished());

    const auto held = gate();
    if (c.heldAnswer) {
        server_->setEndpointScript(*c.heldAnswer, flow::heldBy(held), 1);
    } else {
        // Connect, on LogonUI's other thread, stops at its first read of the tile's user, which
        // comes before it makes the validator.
        tile().holdFirstUserReadElsewhere([held] { held->wait(); });
    }
    StatusSink status;
    auto connecting = std::async(std::launch::async, [&] { return driver().connect(&status); });
    ASSERT_TRUE(held->holds(1)) << "Connect never reached its seam";
    EXPECT_EQ(driver().deselect(), S_OK);
    EXPECT_EQ(driver().select(), S_OK);

    if (c.heldAnswer) {
        // The server has not answered yet: Connect must not be waiting for it.
        const bool endedBeforeTheAnswer =
            connecting.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(endedBeforeTheAnswer) << "Connect of the replaced attempt waits for the server";
        held->open();
    } else {
        held->open();
    }
    if (connecting.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // The attempt's time ends a Connect that waits for a touch, so that the test ends.
        qvsim::advanceSteadyClock(161 * SECOND);
        FAIL() << "Connect of the replaced attempt goes on waiting";
    }
    EXPECT_EQ(connecting.get(), S_OK);
    for (const std::string& text : status.shown())
        EXPECT_EQ(text, kConnecting) << "shown for the replaced attempt";
    // The held request reached the server (the gate held it); nothing else was asked of it.
    if (c.heldAnswer != qvtestidp::Endpoint::FidoBegin)
        EXPECT_EQ(requestsTo(qvtestidp::Endpoint::FidoBegin), 0u);
    if (c.heldAnswer != qvtestidp::Endpoint::PushRequest)
        EXPECT_EQ(requestsTo(qvtestidp::Endpoint::PushRequest), 0u);
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::PushPoll), 0u);
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::FidoComplete), 0u);
    EXPECT_TRUE(qvsim::webAuthnGetAssertionCalls().empty());
    EXPECT_EQ(nc::Fido2Attempt::liveWorkersInProcess(), 0) << "a key worker started";
    EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 0u) << "the key is asked for a touch";
    for (const auto& request : qvsim::securityKeyRequests("Key"))
        EXPECT_NE(request.command, 0x02) << "the key is asked for an assertion";

    // LogonUI's GetSerialization after the overtaken Connect runs on the new attempt.
    expectNotFinished(driver().getSerialization());
}

INSTANTIATE_TEST_SUITE_P(
    Methods, MfaReplacedConnect,
    ::testing::Values(
        ReplacedConnectCase{"SecurityKey", "fido2", false, std::nullopt},
        ReplacedConnectCase{"SecurityKeyInARemoteSession", "fido2", true, std::nullopt},
        ReplacedConnectCase{"Push", "push_accept", false, std::nullopt},
        ReplacedConnectCase{"SecurityKeyWhileTheServerHoldsItsOptions", "fido2", false,
                            qvtestidp::Endpoint::FidoBegin},
        ReplacedConnectCase{"SecurityKeyInARemoteSessionWhileTheServerHoldsItsOptions", "fido2",
                            true, qvtestidp::Endpoint::FidoBegin},
        ReplacedConnectCase{"PushWhileTheServerHoldsItsStart", "push_accept", false,
                            qvtestidp::Endpoint::PushRequest}),
    [](const ::testing::TestParamInfo<ReplacedConnectCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qvtest::mfa
