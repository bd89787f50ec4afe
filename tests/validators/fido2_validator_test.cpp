// The local-key FIDO2 validator against the stand-in's software keys (through libfido2) and the
// test identity server, which verifies every assertion: the steps and their status texts, the
// single key with a PIN, the PIN asked after the touch, the direct path, and the finish.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "devices/fido/fido2_client.h"
#include "runtime/exceptions.h"
#include "tests/support/expect_throws.h"
#include "tests/support/raised.h"
#include "tests/validators/security_key_machine.h"

namespace {

using namespace qvtest::validators;
using nc::Validator;
using qvtest::eventually;
using qvtest::expectThrows;
using qvtest::SECOND;
using qvtest::WatchedFido2;
using qvtestidp::Endpoint;

// Failure messages are compared whole, so each expectation joins this prefix to the text of its
// own case.
constexpr const char* kFailPrefix = "There was an error validating the credential: ";
// CTAP2 command bytes, by which requestsOf picks out what a simulated key was asked to do.
constexpr std::uint8_t kGetAssertion = 0x02;
constexpr std::uint8_t kMakeCredential = 0x01;  // libfido2's touch probe

// Builds a client from a path and a transport, with the remaining fields zero or empty. It lets a
// test hand the validator a selected key without a lookup or a worker, and the transport is what
// GetMessageCode then tells a USB key from a card by.
nc::fido::Fido2DeviceClient clientOf(const std::string& path, const std::string& transport)
{
    return nc::fido::Fido2ClientFactory::create({path, 0, 0, "", "", transport});
}

TEST_F(LocalKeyValidatorTest, EachStepShowsItsMessage)
{
    // The kind of keys the lookup found decides the text while the keys are awaited.
    WatchedFido2& validator = installValidator();
    // Goes back to Initial each time because Validate looks the devices up in that step, and the
    // devices change between calls. The selection step is then set by hand, so no worker has to
    // run for the message to be read.
    const auto messageWhileAwaited = [&] {
        validator.SetStep(Validator::Initial);
        EXPECT_EQ(validator.Validate(), Validator::Waiting);
        validator.SetStep(Validator::WaitingForDeviceSelection);
        return validator.GetMessageCode();
    };
    EXPECT_EQ(messageWhileAwaited(), 39) << "no key";
    qvsim::plugInSmartCardReader({"NFC reader", 0x100, std::nullopt});
    EXPECT_EQ(messageWhileAwaited(), 165) << "an NFC reader";
    qvsim::addSecurityKey(usbKey("Key A"));
    EXPECT_EQ(messageWhileAwaited(), 166) << "both";
    // Taking the reader away leaves only the USB key, and the code falls from 166 to 164. The
    // kinds found by an earlier lookup must not add up with those of the next one.
    qvsim::unplugSmartCardReader("NFC reader");
    EXPECT_EQ(messageWhileAwaited(), 164) << "a USB key";

    // Waiting for the PIN's assertion: a USB key asks for a touch; a card is in the field already.
    validator.DeviceSelectedWithPin(clientOf("qvsim-hid:Key A", "usb"));
    validator.SetStep(Validator::WaitingForAssert);
    EXPECT_EQ(validator.GetMessageCode(), 163);
    validator.Reset();
    validator.DeviceSelectedWithPin(clientOf("NFC reader", "nfc"));
    validator.SetStep(Validator::WaitingForAssert);
    EXPECT_EQ(validator.GetMessageCode(), 168);
    // Reset drops the selected client. The same step then has no transport to choose by, so
    // GetMessageCode falls back to 168 and logs an error instead of throwing.
    validator.Reset();
    validator.SetStep(Validator::WaitingForAssert);
    const auto lines = loggedLines([&] { EXPECT_EQ(validator.GetMessageCode(), 168); });
    EXPECT_TRUE(hasLine(lines, "ERROR",
                        "No fido2 client selected in order to know what message id use."));

    const struct {
        Validator::Step step;
        int message;
    } steps[] = {{Validator::CheckAcceptFinished, 168}, {Validator::WaitingForAuth, 168},
                 {Validator::WaitingForDeviceConnection, 167}, {Validator::Initial, 39},
                 {Validator::Invoked, 39}, {Validator::PinRequired, 39}};
    // No client is selected here, and none of these steps needs one for its message.
    for (const auto& s : steps) {
        validator.SetStep(s.step);
        EXPECT_EQ(validator.GetMessageCode(), s.message) << Validator::StepName(s.step);
    }

    // The error text carries the step's numeric value, 9 here and 1 for WaitingForAccept below, so
    // renumbering Validator::Step changes both messages.
    validator.SetStep(Validator::WaitingForAnswers);
    expectThrows<nc::AbortLoginException>(
        [&] { validator.Validate(); },
        std::string(kFailPrefix) + "Step 9 is invalid for FIDO2Validator.", 1425);
    validator.SetStep(Validator::WaitingForAccept);
    expectThrows<nc::AbortLoginException>(
        [&] { validator.Validate(); },
        std::string(kFailPrefix) + "Step 1 is invalid for FIDO2Validator.", 1425);
}

TEST_F(LocalKeyValidatorTest, ASingleUsbKeyWithAPinAsksForThePinAtOnce)
{
    addKeyForAlice(withPin(usbKey("Key A")));
    WatchedFido2& validator = installValidator();
    // The first call only finds the keys and moves from Initial to Invoked. The second one chooses
    // between the single-key path and the workers, which is why the log is captured around that
    // call.
    EXPECT_EQ(validator.Validate(), Validator::Waiting);
    EXPECT_EQ(validator.GetStep(), Validator::Invoked);
    EXPECT_EQ(validator.GetMessageCode(), 39);

    const auto lines = loggedLines([&] { EXPECT_EQ(validator.Validate(), Validator::InputRequired); });
    EXPECT_TRUE(hasLine(lines, "DEBUG", "single fido2 usb key with pin scenario"));
    EXPECT_EQ(validator.GetStep(), Validator::PinRequired);
    EXPECT_EQ(nc::Fido2Attempt::liveWorkersInProcess(), 0) << "no worker for a single key";
    EXPECT_TRUE(requestsOf("Key A", kMakeCredential).empty()) << "no touch asked";
    EXPECT_TRUE(requestsOf("Key A", kGetAssertion).empty());

    // Nothing typed yet: the PIN is asked for again.
    EXPECT_EQ(validator.Validate(), Validator::InputRequired);

    // The right PIN: a touch, the assertion with the user verified, and the server's verdict.
    validator.SetOTP(secure(kKeyPin));
    EXPECT_EQ(validator.Validate(), Validator::Waiting);
    EXPECT_EQ(validator.GetStep(), Validator::WaitingForAssert);
    EXPECT_EQ(validator.GetMessageCode(), 163);
    EXPECT_EQ(validator.Validate(), Validator::Ready);
    EXPECT_EQ(validator.GetStep(), Validator::WaitingForAuth);
    const auto asked = requestsOf("Key A", kGetAssertion);
    // An assertion that stops the test, because asked[0] below would read past the end of an empty
    // list.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].pinTokenUsed);
    EXPECT_EQ(validator.GetMessageCode(), 168);
    // The finish is a step of its own: Ready meant that the key had answered, and only this call
    // brings the server's verdict, a single 200.
    EXPECT_EQ(validator.Validate(), Validator::Done);
    EXPECT_EQ(statusesAt(Endpoint::FidoComplete), std::vector<int>{200});
}

// The key answers the PIN's assertion without its signature: the attempt ends at once with the
// key's error, and the server is not asked to check it.
TEST_F(LocalKeyValidatorTest, AnIncompleteAssertionAfterThePinEndsTheAttempt)
{
    addKeyForAlice(withPin(usbKey("Key A")));
    // Member 3 of the key's answer is the signature. The setting touches only the answer to the
    // assertion command, so the lookup and the PIN work as usual and the failure comes in the last
    // call.
    qvsim::dropSecurityKeyAnswerMembers("Key A", kGetAssertion, {3});
    WatchedFido2& validator = installValidator();
    EXPECT_EQ(validator.Validate(), Validator::Waiting);
    EXPECT_EQ(validator.Validate(), Validator::InputRequired);
    validator.SetOTP(secure(kKeyPin));
    EXPECT_EQ(validator.Validate(), Validator::Waiting);
    expectThrows<nc::AbortLoginException>(
        [&] { validator.Validate(); },
        std::string(kFailPrefix) + "fido_dev_get_assert: Assertion without signature", 1425);
    // One request shows that the incomplete answer is not tried again.
    EXPECT_EQ(requestsOf("Key A", kGetAssertion).size(), 1u);
    EXPECT_TRUE(requestsTo(Endpoint::FidoComplete).empty());
}

TEST_F(LocalKeyValidatorTest, UserVerificationDecidesTheSingleKeyScenario)
{
    // Required, and the key has no PIN: the attempt ends before any worker starts.
    addKeyForAlice(usbKey("Key A"));
    alice_.fidoUserVerification = "required";
    WatchedFido2& validator = installValidator();
    EXPECT_EQ(validator.Validate(), Validator::Waiting);
    // The first call still answers Waiting, because the requirement is checked in the second one,
    // where the single-key path is weighed. Code 1440 is also what the NoPinOnTheKey row below
    // gets, there only after a touch and a typed PIN.
    expectThrows<nc::AbortLoginException>(
        [&] { validator.Validate(); },
        std::string(kFailPrefix) + "_checkAndDoIfIsSingleKeyWithPinScenario: PIN is required",
        1440);
    EXPECT_EQ(nc::Fido2Attempt::liveWorkersInProcess(), 0);
}

TEST_F(LocalKeyValidatorTest, DiscouragedVerificationTakesTheDirectPathOnAKeyWithAPin)
{
    const std::string id = addKeyForAlice(waitingForTouch(withPin(usbKey("Key A"))));
    // This setting makes the difference from the test that asks for the PIN at once: the key has a
    // PIN there too, but here a worker takes it and its assertion is made without a PIN token.
    alice_.fidoUserVerification = "discouraged";
    WatchedFido2& validator = installValidator();
    EXPECT_EQ(validator.Validate(), Validator::Waiting);
    EXPECT_EQ(validator.Validate(), Validator::Waiting);
    EXPECT_EQ(validator.GetStep(), Validator::WaitingForDeviceSelection);
    EXPECT_EQ(validator.GetMessageCode(), 164);
    // The count is steady because the key holds its answer until it is touched. A key that
    // answered at once could let the worker end before this line.
    EXPECT_EQ(nc::Fido2Attempt::liveWorkersInProcess(), 1);

    // The worker waits inside the key's assertion; the touch gives it, and the key is selected.
    EXPECT_EQ(validateThroughPause(validator,
                                   touching(validator, "Key A", Validator::CheckAcceptFinished)),
              Validator::Waiting);
    EXPECT_EQ(validator.GetMessageCode(), 168);
    // The worker has brought the assertion with the touch, so this call has nothing more to ask of
    // the key. That is why a single request is found below, where the PIN path needs a separate
    // WaitingForAssert step.
    EXPECT_EQ(validator.Validate(), Validator::Ready);
    EXPECT_EQ(validator.Validate(), Validator::Done);
    const auto asked = requestsOf("Key A", kGetAssertion);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_FALSE(asked[0].pinTokenUsed);
    EXPECT_EQ(asked[0].allowList.size(), 1u);
    // The server's counter for this credential stands at one, so the assertion was checked there
    // and not just made by the key.
    EXPECT_EQ(server_->fidoSignCount("alice", id), 1u);
}

// Required verification and two keys, so that the workers ask for the touch first; the touched
// key is selected and the PIN asked for. Each row: the touched key, the PIN typed, and how the
// assertion ends.
struct PinRow {
    const char* name;
    bool keyHasPin;
    // When false, the key is plugged in without a credential for the account. It can still be
    // touched and selected, and the lack shows only when the assertion is made, with code 1443.
    bool credentialOnKey;
    const char* pin;
    std::int32_t code;  // 0: verified
    // An empty text means that the message is not compared, only the code and the exception type.
    const char* message;
    // GoogleTest finds this function through the type of its argument and prints the row's name in
    // failures. Without it the report would show the bytes of the struct.
    friend void PrintTo(const PinRow& row, std::ostream* os) { *os << row.name; }
};

class PinAfterTheTouchTest : public LocalKeyValidatorTest,
                             public ::testing::WithParamInterface<PinRow> {};

TEST_P(PinAfterTheTouchTest, TheSelectedKeyMakesTheAssertionWithThePin)
{
    const PinRow& row = GetParam();
    alice_.fidoUserVerification = "required";
    qvsim::SecurityKey touched = waitingForTouch(usbKey("Touched"));
    // The key is put together in full before it is plugged in, since withPin hands back a changed
    // description and does not act on a key that is already there.
    if (row.keyHasPin) touched = withPin(touched);
    if (row.credentialOnKey) {
        addKeyForAlice(touched);
    } else {
        qvsim::addSecurityKey(touched);
    }
    // The other key has both a PIN and a credential in each row, so a row that fails can do so
    // only because of the touched key or the PIN typed.
    addKeyForAlice(waitingForTouch(withPin(usbKey("Other"))));
    WatchedFido2& validator = installValidator();

    EXPECT_EQ(validator.Validate(), Validator::Waiting) << "keys found";
    EXPECT_EQ(validator.Validate(), Validator::Waiting) << "workers started";
    EXPECT_EQ(validateThroughPause(validator,
                                   touching(validator, "Touched", Validator::PinRequired)),
              Validator::Waiting);
    EXPECT_EQ(validator.Validate(), Validator::InputRequired) << "no PIN typed yet";
    validator.SetOTP(secure(row.pin));
    EXPECT_EQ(validator.Validate(), Validator::Waiting);
    EXPECT_EQ(validator.GetStep(), Validator::WaitingForAssert);
    EXPECT_EQ(validator.GetMessageCode(), 163);

    // Validate blocks inside the key's assertion until the key is touched, and the touch comes
    // from this thread, so the call has to run on another one. The exception is caught over there
    // and comes back as a value.
    auto asserting = std::async(std::launch::async, [&] {
        return qvtest::caught<nc::Exception>([&] {
            EXPECT_EQ(validator.Validate(), Validator::Ready);
            EXPECT_EQ(validator.GetStep(), Validator::WaitingForAuth);
            EXPECT_EQ(validator.Validate(), Validator::Done);
        });
    });
    // Only the right PIN on a key with the credential reaches the touch of the assertion.
    if (row.code == 0) {
        // The touch that selected the key is spent, and the assertion needs a second one. Waiting
        // until the key asks for it keeps the touch from coming too early and being lost.
        ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("Touched"));
        qvsim::touchSecurityKey("Touched");
    }
    // Has to follow the touch: in the RightPin row the other thread can't finish before it, and
    // waiting here first would never end. The other rows end without a touch.
    const qvtest::Caught outcome = asserting.get();
    if (row.code == 0) {
        // The type void stands for nothing thrown.
        EXPECT_EQ(outcome.type, std::type_index(typeid(void))) << outcome.message;
        const auto asked = requestsOf("Touched", kGetAssertion);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_TRUE(asked[0].pinTokenUsed);
        EXPECT_EQ(statusesAt(Endpoint::FidoComplete), std::vector<int>{200});
        return;
    }
    EXPECT_EQ(outcome.code, row.code) << outcome.message;
    // The wrong PIN is the one row that ends as a failed login, with 1439; a key without a PIN or
    // without the credential aborts the attempt.
    const auto expectedType = row.code == 1439 ? std::type_index(typeid(nc::FailLoginException))
                                               : std::type_index(typeid(nc::AbortLoginException));
    EXPECT_EQ(outcome.type, expectedType) << outcome.message;
    if (*row.message != '\0') {
        EXPECT_EQ(outcome.message, std::string(kFailPrefix) + row.message);
    }
    // Whatever the reason, a failed assertion leaves nothing to finish, so the server must not be
    // asked.
    EXPECT_TRUE(requestsTo(Endpoint::FidoComplete).empty());
}

// The last argument names each test after its row. GoogleTest accepts only letters, digits and
// underscores there and wants each name once, so a new row needs a name of that form.
INSTANTIATE_TEST_SUITE_P(
    Rows, PinAfterTheTouchTest,
    ::testing::Values(PinRow{"RightPin", true, true, kKeyPin, 0, ""},
                      PinRow{"WrongPin", true, true, "9999", 1439, ""},
                      PinRow{"NoCredentialOnTheKey", true, false, kKeyPin, 1443, ""},
                      PinRow{"NoPinOnTheKey", false, true, "1234", 1440, "FIDO2 Pin required"}),
    [](const ::testing::TestParamInfo<PinRow>& info) { return std::string(info.param.name); });

TEST_F(LocalKeyValidatorTest, FinishAndItsGuards)
{
    WatchedFido2& validator = installValidator();
    // Setting the step by hand skips the calls that would have prepared its data, which is how
    // each guard is reached.
    validator.SetStep(Validator::WaitingForAuth);
    expectThrows<nc::AbortLoginException>(
        [&] { validator.Validate(); },
        std::string(kFailPrefix) + "No fido2 asserted data to do the assert_finish", 1425);

    validator.SetStep(Validator::WaitingForAssert);
    expectThrows<nc::AbortLoginException>([&] { validator.Validate(); },
                                          std::string(kFailPrefix) + "No fido2 client selected",
                                          1137);
    // The guards have an order: a missing client is reported first, with 1137, and only once a
    // client is there does the missing assert data show, with 1425. No key is plugged in, so the
    // path is just a name here.
    validator.DeviceSelectedWithPin(clientOf("qvsim-hid:Key A", "usb"));
    validator.SetStep(Validator::WaitingForAssert);
    expectThrows<nc::AbortLoginException>(
        [&] { validator.Validate(); },
        std::string(kFailPrefix) + "No fido2 assert data to do the assertion", 1425);
    // None of the three guards may reach the server before it throws.
    EXPECT_EQ(apiRequests(), 0u);
}

TEST_F(LocalKeyValidatorTest, AnAssertionTheServerRefusesEndsTheAttempt)
{
    // The server knows the key's credential id with the public key of another credential: the
    // signature does not verify with it.
    qvsim::addSecurityKey(usbKey("Key A"));
    qvsim::addSecurityKey(usbKey("Elsewhere"));
    qvtestidp::FidoCredential onKey = putAliceCredential("Key A");
    // The record keeps the id from Key A, so that key recognises it and signs, but the public key
    // now belongs to the other credential.
    onKey.publicKeyPem = putAliceCredential("Elsewhere").publicKeyPem;
    alice_.fido = {onKey};
    // Leaves Key A as the only key plugged in, so no other key can answer in its place.
    qvsim::unplugSecurityKey("Elsewhere");
    WatchedFido2& validator = installValidator();
    EXPECT_EQ(validator.Validate(), Validator::Waiting);
    EXPECT_EQ(validator.Validate(), Validator::Waiting);
    // The worker moves the step from its own thread, and this key needs no touch, so the test
    // polls for the step and doesn't call Validate before it is reached.
    ASSERT_TRUE(eventually([&] { return validator.GetStep() == Validator::CheckAcceptFinished; }));
    EXPECT_EQ(validator.Validate(), Validator::Ready);
    const auto refused = qvtest::caught<nc::Exception>([&] { validator.Validate(); });
    EXPECT_EQ(refused.type, std::type_index(typeid(nc::AbortLoginException)));
    EXPECT_EQ(refused.code, 1425) << refused.message;
    // The 400 shows that the refusal came from the server. When the key itself fails, as in the
    // tests above, no finish request is sent at all.
    EXPECT_EQ(statusesAt(Endpoint::FidoComplete), std::vector<int>{400});
}

}  // namespace
