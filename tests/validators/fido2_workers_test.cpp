// The local-key FIDO2 validator's worker threads, one per key, against the stand-in's software
// keys through libfido2: no key yet, the first key touched wins, the failures a worker ends the
// attempt with, a key pulled out and plugged in again, and every end of an attempt while a worker
// waits inside a key's operation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/fido/fido2_client.h"
#include "platform/sim/machine.h"
#include "platform/winscard.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"
#include "tests/validators/security_key_machine.h"

namespace {

using namespace qvtest::validators;
using nc::Fido2Attempt;
using nc::Validator;
using qvtest::eventually;
using qvtest::REACTION_TIME;
using qvtest::SECOND;
using qvtest::StderrCapture;
using qvtest::WatchedFido2;
using qvtestidp::Endpoint;

constexpr std::uint8_t kWorkerMakeCredential = 0x01;  // libfido2's touch probe
constexpr std::uint8_t kWorkerGetAssertion = 0x02;

std::vector<qvtest::LogLine> linesOf(const StderrCapture& capture)
{
    return qvtest::unindented(qvtest::logLines(capture.text()));
}

int linesStartingWith(const StderrCapture& capture, const std::string& level,
                      const std::string& head)
{
    int count = 0;
    for (const auto& line : linesOf(capture))
        if (line.level == level && line.text.rfind(head, 0) == 0) ++count;
    return count;
}

class Fido2WorkersTest : public LocalKeyValidatorTest {
protected:
    // Finds the keys and starts the attempt: one worker per key.
    void beginAttempt(WatchedFido2& validator)
    {
        ASSERT_EQ(validator.Validate(), Validator::Waiting);
        ASSERT_EQ(validator.GetStep(), Validator::Invoked);
        ASSERT_EQ(validator.Validate(), Validator::Waiting);
        ASSERT_EQ(validator.GetStep(), Validator::WaitingForDeviceSelection);
    }
    static bool noWorkerLeft()
    {
        return eventually([] { return Fido2Attempt::liveWorkersInProcess() == 0; });
    }
};

TEST_F(Fido2WorkersTest, WithoutAKeyTheLookupComesBackEverySecondWithTheLogQuiet)
{
    addKeyForAlice(usbKey("Key A"));
    qvsim::unplugSecurityKey("Key A");
    WatchedFido2& validator = installValidator();
    EXPECT_EQ(validator.Validate(), Validator::Waiting);
    EXPECT_EQ(validator.GetStep(), Validator::WaitingForDeviceConnection);
    EXPECT_EQ(validator.GetMessageCode(), 167);

    for (int pass = 0; pass < 2; ++pass) {
        StderrCapture capture;
        EXPECT_EQ(validateThroughPause(validator,
                                       [] { nc::logging::debug("written while looking"); }),
                  Validator::Waiting);
        nc::logging::debug("written after");
        const auto lines = linesOf(capture);
        EXPECT_FALSE(hasLine(lines, "DEBUG", "written while looking"))
            << "the process's log is at ERROR while the validator looks for keys";
        EXPECT_TRUE(hasLine(lines, "DEBUG", "written after"));
        EXPECT_EQ(validator.GetStep(), Validator::WaitingForDeviceConnection);
        EXPECT_EQ(validator.GetMessageCode(), 167);
    }

    // A key plugged in is found by the next look, within the same attempt.
    qvsim::plugSecurityKey("Key A");
    EXPECT_EQ(validateThroughPause(validator), Validator::Waiting);
    EXPECT_EQ(validator.GetStep(), Validator::Invoked);
    EXPECT_EQ(validator.GetMessageCode(), 39);
    EXPECT_TRUE(requestsTo(Endpoint::FidoBegin).empty());
    EXPECT_EQ(validator.Validate(), Validator::Waiting);
    EXPECT_EQ(requestsTo(Endpoint::FidoBegin).size(), 1u);
}

TEST_F(Fido2WorkersTest, TheFirstKeyTouchedWinsAndTheOtherEndsItsTouchRequest)
{
    alice_.fidoUserVerification = "required";
    addKeyForAlice(waitingForTouch(withPin(usbKey("Key A"))));
    addKeyForAlice(waitingForTouch(withPin(usbKey("Key B"))));
    WatchedFido2& validator = installValidator();
    beginAttempt(validator);
    EXPECT_EQ(Fido2Attempt::liveWorkersInProcess(), 2);
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Key A"));
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Key B"));

    qvsim::touchSecurityKey("Key B");
    ASSERT_TRUE(eventually([&] { return validator.GetStep() == Validator::PinRequired; }));
    EXPECT_TRUE(eventually([] { return Fido2Attempt::liveWorkersInProcess() == 1; }))
        << "the winner is done";

    // The loser's poll of the touch returns after its second; it sees the stop and ends the
    // request it had open.
    qvsim::advanceSteadyClock(SECOND);
    EXPECT_TRUE(noWorkerLeft());
    EXPECT_GE(qvsim::securityKeyCancels("Key A"), 1u);
    const auto loserProbes = requestsOf("Key A", kWorkerMakeCredential);
    ASSERT_EQ(loserProbes.size(), 1u);
    EXPECT_TRUE(loserProbes[0].cancelled);
    EXPECT_NE(loserProbes[0].presence, qvsim::SecurityKeyPresenceEnd::Touched);
    EXPECT_EQ(qvsim::securityKeyCancels("Key B"), 0u) << "the winner's key is handed over as it is";
    EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 0u);

    // The PIN and the touch on the winner.
    validator.SetOTP(secure(kKeyPin));
    EXPECT_EQ(validator.Validate(), Validator::Waiting);
    auto asserting = std::async(std::launch::async, [&] { return validator.Validate(); });
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Key B"));
    qvsim::touchSecurityKey("Key B");
    EXPECT_EQ(asserting.get(), Validator::Ready);
    EXPECT_EQ(validator.Validate(), Validator::Done);
    EXPECT_TRUE(requestsOf("Key A", kWorkerGetAssertion).empty());
}

TEST_F(Fido2WorkersTest, WhenBothKeysCompleteTheSecondIsDismissed)
{
    const std::string first = addKeyForAlice(waitingForTouch(usbKey("Key A")));
    const std::string second = addKeyForAlice(waitingForTouch(usbKey("Key B")));
    WatchedFido2& validator = installValidator();
    StderrCapture capture;
    beginAttempt(validator);
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Key A"));
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Key B"));

    qvsim::touchSecurityKey("Key B");
    ASSERT_TRUE(eventually([&] { return validator.GetStep() == Validator::CheckAcceptFinished; }));
    qvsim::touchSecurityKey("Key A");
    EXPECT_TRUE(noWorkerLeft());
    EXPECT_EQ(linesStartingWith(capture, "DEBUG",
                                "Other fido2 device alredy selected, attempt dismissed."),
              1);
    EXPECT_EQ(validator.GetStep(), Validator::CheckAcceptFinished);

    // The winner's assertion is the one the server verifies.
    EXPECT_EQ(validator.Validate(), Validator::Ready);
    EXPECT_EQ(validator.Validate(), Validator::Done);
    EXPECT_EQ(server_->fidoSignCount("alice", second), 1u);
    EXPECT_EQ(server_->fidoSignCount("alice", first), 0u);
    EXPECT_EQ(qvsim::securityKeyCancels("Key A") + qvsim::securityKeyCancels("Key B"), 0u);
}

// A worker whose key cannot serve the attempt: what it writes, and how the attempt ends.
struct FailureRow {
    const char* name;
    const char* level;
    const char* line;   // the line's beginning
    bool cancelled;     // the worker cancelled the validator
    int errorCode;      // GetErrorCode afterwards
    friend void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }
};

class WorkerFailureTest : public Fido2WorkersTest,
                          public ::testing::WithParamInterface<FailureRow> {
protected:
    // Sets the machine up for the row; runs after the lookup and before the workers start.
    std::function<void()> afterLookup_;

    void setUpRow(const std::string& name)
    {
        if (name == "NoCredentialOnTheKey") {
            // The server allows a credential of a key that is not here.
            qvsim::addSecurityKey(usbKey("Absent"));
            alice_.fido.push_back(putAliceCredential("Absent"));
            qvsim::unplugSecurityKey("Absent");
            qvsim::addSecurityKey(usbKey("Key A"));
        } else if (name == "PinBlockedOnTheTouchPoll") {
            alice_.fidoUserVerification = "required";
            addKeyForAlice(withPin(usbKey("Key A")));
            addKeyForAlice(waitingForTouch(withPin(usbKey("Key B"))));
            qvsim::injectSecurityKeyStatus("Key A", kWorkerMakeCredential, 0x34);
        } else if (name == "UserActionTimeout") {
            addKeyForAlice(usbKey("Key A"));
            qvsim::injectSecurityKeyStatus("Key A", kWorkerGetAssertion, 0x2F);
        } else if (name == "AssertionWithoutAuthenticatorData") {
            addKeyForAlice(usbKey("Key A"));
            qvsim::dropSecurityKeyAnswerMembers("Key A", kWorkerGetAssertion, {2});
        } else if (name == "AssertionWithoutSignature") {
            addKeyForAlice(usbKey("Key A"));
            qvsim::dropSecurityKeyAnswerMembers("Key A", kWorkerGetAssertion, {3});
        } else if (name == "NoSmartCardService") {
            qvsim::SecurityKey key = usbKey("Card key");
            addNfcKeyForAlice(key, "NFC reader");
            afterLookup_ = [] {
                qvsim::injectFailure("SCardConnectA", static_cast<std::uint32_t>(SCARD_E_NO_SERVICE),
                                     -1);
            };
        }
    }
};

TEST_P(WorkerFailureTest, TheWorkerEndsAsItsKeyCalls)
{
    const FailureRow& row = GetParam();
    setUpRow(row.name);
    WatchedFido2& validator = installValidator();
    StderrCapture capture;
    ASSERT_EQ(validator.Validate(), Validator::Waiting);
    if (afterLookup_) afterLookup_();
    ASSERT_EQ(validator.Validate(), Validator::Waiting);

    // A card's open tries for a little over ten seconds of the steady clock.
    const bool ended = qvtest::advanceSteadyClockUntil(
        [] { return Fido2Attempt::liveWorkersInProcess() == 0; }, SECOND, 15);
    EXPECT_TRUE(ended);
    qvsim::clearFailure("SCardConnectA");
    EXPECT_EQ(linesStartingWith(capture, row.level, row.line), 1) << capture.text();
    EXPECT_EQ(validator.HasCancelled(), row.cancelled);
    EXPECT_EQ(validator.GetErrorCode(), row.errorCode);
    EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 0u);
    EXPECT_TRUE(requestsTo(Endpoint::FidoComplete).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WorkerFailureTest,
    ::testing::Values(
        FailureRow{"NoCredentialOnTheKey", "ERROR",
                   "The selected security key does not have any registered valid credentials",
                   true, 1443},
        FailureRow{"PinBlockedOnTheTouchPoll", "ERROR", "PIN Blocked", true, 1438},
        FailureRow{"UserActionTimeout", "ERROR", "User action timeout. Device was not recognized",
                   true, 1426},
        FailureRow{"NoSmartCardService", "DEBUG", "Stoping device thread", false, 1436},
        FailureRow{"AssertionWithoutAuthenticatorData", "ERROR",
                   "fido_dev_get_assert: Assertion without authenticator data", true, 1425},
        FailureRow{"AssertionWithoutSignature", "ERROR",
                   "fido_dev_get_assert: Assertion without signature", true, 1425}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

// A card in the reader whose answer to the assertion never ends (61 XX for ever): each pass of its
// worker fails within the framing's bound and the worker pauses as after any failed pass; a cancel
// ends the attempt and the worker, whose exchange can no longer keep it.
TEST_F(Fido2WorkersTest, ACardWhoseAnswerNeverEndsFailsEachPassAndTheAttemptCanBeCancelled)
{
    addNfcKeyForAlice(usbKey("Card key"), "NFC reader");
    qvsim::setSecurityKeyEndlessApduAnswer("Card key", kWorkerGetAssertion, true);
    WatchedFido2& validator = installValidator();
    StderrCapture capture;
    beginAttempt(validator);
    const std::string failed = "Exception when recognising device: fido_dev_get_assert: ";
    ASSERT_TRUE(eventually([&] { return linesStartingWith(capture, "ERROR", failed) == 1; }))
        << capture.text();
    EXPECT_EQ(requestsOf("Card key", kWorkerGetAssertion).size(), 1u);
    EXPECT_FALSE(eventually([&] { return linesStartingWith(capture, "ERROR", failed) > 1; },
                            REACTION_TIME))
        << "the worker pauses after a failed pass";
    // The next pass a second later, with the same end. A worker slow to start its pause on a busy
    // machine counts its second from a clock already advanced, hence a second step at most.
    ASSERT_TRUE(qvtest::advanceSteadyClockUntil(
        [&] { return linesStartingWith(capture, "ERROR", failed) == 2; }, SECOND, 2))
        << capture.text();

    std::thread([&] { validator.Cancel(); }).join();
    EXPECT_TRUE(noWorkerLeft());
    EXPECT_TRUE(validator.HasCancelled());
    EXPECT_EQ(validator.GetErrorCode(), 1436);
    EXPECT_TRUE(requestsTo(Endpoint::FidoComplete).empty());
}

TEST_F(Fido2WorkersTest, AKeyPulledOutIsOpenedAfreshOnceASecondAfterItWasPluggedInAgain)
{
    const std::string id = addKeyForAlice(waitingForTouch(usbKey("Key A")));
    WatchedFido2& validator = installValidator();
    StderrCapture capture;
    beginAttempt(validator);
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Key A"));
    const std::string failed = "Exception when recognising device: ";

    // Pulled out while the worker waits inside the assertion: one failed pass, then a pause.
    qvsim::unplugSecurityKey("Key A");
    ASSERT_TRUE(eventually([&] { return linesStartingWith(capture, "ERROR", failed) == 1; }));
    EXPECT_FALSE(eventually([&] { return linesStartingWith(capture, "ERROR", failed) > 1; },
                            REACTION_TIME))
        << "the worker pauses after a failed pass";
    EXPECT_EQ(qvsim::openSecurityKeyHandles(), 0u) << "the worker let the key go";

    // Still out a second later: one more failed pass, one more pause.
    qvsim::advanceSteadyClock(SECOND);
    ASSERT_TRUE(eventually([&] { return linesStartingWith(capture, "ERROR", failed) == 2; }));
    EXPECT_FALSE(eventually([&] { return linesStartingWith(capture, "ERROR", failed) > 2; },
                            REACTION_TIME));

    // Plugged in again: opened afresh at the next pass, and touched.
    qvsim::plugSecurityKey("Key A");
    qvsim::advanceSteadyClock(SECOND);
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Key A"));
    qvsim::touchSecurityKey("Key A");
    ASSERT_TRUE(eventually([&] { return validator.GetStep() == Validator::CheckAcceptFinished; }));
    EXPECT_EQ(linesStartingWith(capture, "ERROR", failed), 2);
    EXPECT_EQ(validator.Validate(), Validator::Ready);
    EXPECT_EQ(validator.Validate(), Validator::Done);
    EXPECT_EQ(server_->fidoSignCount("alice", id), 1u);
}

// Every end of an attempt while its worker waits inside a key's assertion: the key's operation is
// cancelled, the worker ends, and nothing touches the validator afterwards.
enum class AttemptEnd { Destroyed, Reset, CancelledFromAnotherThread };

const char* nameOf(AttemptEnd end)
{
    switch (end) {
    case AttemptEnd::Destroyed: return "Destroyed";
    case AttemptEnd::Reset: return "Reset";
    case AttemptEnd::CancelledFromAnotherThread: return "CancelledFromAnotherThread";
    }
    return "?";
}
void PrintTo(AttemptEnd end, std::ostream* os) { *os << nameOf(end); }

class AttemptEndTest : public Fido2WorkersTest,
                       public ::testing::WithParamInterface<AttemptEnd> {};

TEST_P(AttemptEndTest, TheWaitingKeyIsCancelledAndTheWorkerEnds)
{
    addKeyForAlice(waitingForTouch(usbKey("Key A")));
    WatchedFido2& validator = installValidator();
    beginAttempt(validator);
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Key A"));

    switch (GetParam()) {
    case AttemptEnd::Destroyed:
        validator_.reset();
        break;
    case AttemptEnd::Reset:
        validator.Reset();
        EXPECT_EQ(validator.GetStep(), Validator::Initial);
        EXPECT_FALSE(validator.HasCancelled());
        break;
    case AttemptEnd::CancelledFromAnotherThread:
        std::thread([&] { validator.Cancel(); }).join();
        EXPECT_TRUE(validator.HasCancelled());
        EXPECT_EQ(validator.GetErrorCode(), 1436);
        break;
    }
    EXPECT_TRUE(noWorkerLeft());
    const auto asked = requestsOf("Key A", kWorkerGetAssertion);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].presence, qvsim::SecurityKeyPresenceEnd::Cancelled);
    EXPECT_TRUE(asked[0].cancelled);
    // A touch now serves nobody.
    EXPECT_FALSE(qvsim::touchSecurityKey("Key A"));
    EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 0u);
    if (validator_) {
        EXPECT_NE(validator.GetStep(), Validator::CheckAcceptFinished);
    }
    EXPECT_TRUE(requestsTo(Endpoint::FidoComplete).empty());
}

INSTANTIATE_TEST_SUITE_P(Ends, AttemptEndTest,
                         ::testing::Values(AttemptEnd::Destroyed, AttemptEnd::Reset,
                                           AttemptEnd::CancelledFromAnotherThread),
                         [](const ::testing::TestParamInfo<AttemptEnd>& info) {
                             return std::string(nameOf(info.param));
                         });

TEST_F(Fido2WorkersTest, ACancelWhileTheSelectedKeyWaitsForThePinsTouchEndsTheAttempt)
{
    // One USB key with a PIN: selected at once, the PIN typed, the assertion waits for the touch.
    addKeyForAlice(waitingForTouch(withPin(usbKey("Key A"))));
    WatchedFido2& validator = installValidator();
    ASSERT_EQ(validator.Validate(), Validator::Waiting);
    ASSERT_EQ(validator.Validate(), Validator::InputRequired);
    validator.SetOTP(secure(kKeyPin));
    ASSERT_EQ(validator.Validate(), Validator::Waiting);
    auto asserting = std::async(std::launch::async, [&] {
        return qvtest::caught<nc::Exception>([&] { validator.Validate(); });
    });
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Key A"));

    std::thread([&] { validator.Cancel(); }).join();
    const qvtest::Caught outcome = asserting.get();
    EXPECT_EQ(outcome.type, std::type_index(typeid(nc::AbortLoginException)));
    EXPECT_EQ(outcome.code, 1436) << outcome.message;
    EXPECT_TRUE(validator.HasCancelled());
    EXPECT_EQ(validator.GetErrorCode(), 1436);
    const auto asked = requestsOf("Key A", kWorkerGetAssertion);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].presence, qvsim::SecurityKeyPresenceEnd::Cancelled);
    EXPECT_TRUE(requestsTo(Endpoint::FidoComplete).empty());
}

TEST_F(Fido2WorkersTest, ANewBeginRetiresTheAttemptBeforeIt)
{
    addKeyForAlice(waitingForTouch(usbKey("Key A")));
    WatchedFido2& validator = installValidator();
    std::mutex mutex;
    std::vector<std::string> sessions;
    server_->setEndpointScript(Endpoint::FidoBegin, [&](const qvtestidp::Exchange& exchange) {
        qvtestserver::Answer answer = exchange.normalAnswer();
        const std::lock_guard lock(mutex);
        sessions.push_back(nlohmann::json::parse(answer.body)["session_id"]);
        return answer;
    });
    beginAttempt(validator);
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Key A"));

    EXPECT_EQ(validator.AssertBegin(), Validator::Waiting);
    // The first worker's request was cancelled; the second one's waits (after a pause when the
    // key was still busy ending the first).
    ASSERT_TRUE(qvtest::advanceSteadyClockUntil(
        [] { return qvsim::securityKeyRequestsWaiting() == 1; }, SECOND, 3));
    EXPECT_TRUE(eventually([] { return Fido2Attempt::liveWorkersInProcess() == 1; }));
    qvsim::touchSecurityKey("Key A");
    ASSERT_TRUE(eventually([&] { return validator.GetStep() == Validator::CheckAcceptFinished; }));
    EXPECT_TRUE(noWorkerLeft());

    const auto asked = requestsOf("Key A", kWorkerGetAssertion);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].presence, qvsim::SecurityKeyPresenceEnd::Cancelled);
    EXPECT_EQ(asked[1].presence, qvsim::SecurityKeyPresenceEnd::Touched);
    EXPECT_EQ(validator.Validate(), Validator::Ready);
    EXPECT_EQ(validator.Validate(), Validator::Done);
    const auto completes = requestsTo(Endpoint::FidoComplete);
    ASSERT_EQ(completes.size(), 1u);
    const std::lock_guard lock(mutex);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(bodyOf(completes[0])["session_id"], sessions[1]) << "the second attempt's assertion";
}

TEST_F(Fido2WorkersTest, CancelOnASelectedCardNeverThrows)
{
    addNfcKeyForAlice(usbKey("Card key"), "NFC reader");
    WatchedFido2& validator = installValidator();
    beginAttempt(validator);
    // A card in the field gives presence at once.
    ASSERT_TRUE(eventually([&] { return validator.GetStep() == Validator::CheckAcceptFinished; }));
    EXPECT_TRUE(noWorkerLeft());

    StderrCapture capture;
    EXPECT_NO_THROW(validator.Cancel());
    EXPECT_EQ(linesStartingWith(capture, "WARN",
                                "Unable to cancel the operation of the selected security key: "),
              1)
        << capture.text();
    EXPECT_TRUE(validator.HasCancelled());
    EXPECT_EQ(validator.GetErrorCode(), 1436);
}

}  // namespace
