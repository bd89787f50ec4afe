// The FIDO2 validator of remote sessions against the stand-in's WebAuthn service and the test
// identity server: the service's call as the validator makes it, the dialog's outcomes, the steps,
// a cancel from another thread while the dialog is open, and a system without the service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/webauthn.h"
#include "runtime/base64.h"
#include "runtime/creation_exception.h"
#include "runtime/exceptions.h"
#include "tests/support/expect_throws.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"
#include "tests/validators/security_key_machine.h"
#include "validators/fido2_webauthn_validator.h"

namespace {

using namespace qvtest::validators;
using nc::FIDO2WebAuthnValidator;
using nc::Validator;
using qvsim::WebAuthnOutcome;
using qvtest::eventually;
using qvtest::expectThrows;
using qvtestidp::Endpoint;

constexpr const char* kFailPrefix = "There was an error validating the credential: ";

// Only the address matters: it is cast to a window handle and later compared with the one the
// service was given. Nothing reads the value behind it.
int windowObject = 0;  // the window LogonUI lent the tile, as an address

class WebAuthnValidatorTest : public SecurityKeyMachineTest {
protected:
    // The validator is given a shared holder and not the handle itself, so a window can be missing
    // in two ways: a null handle in the holder, or no holder. StepsAndTheirGuards tries both.
    std::shared_ptr<HWND> window_ = std::make_shared<HWND>(reinterpret_cast<HWND>(&windowObject));

    std::unique_ptr<FIDO2WebAuthnValidator> validatorWith(std::shared_ptr<HWND> window)
    {
        return std::make_unique<FIDO2WebAuthnValidator>(makeAlice(), std::move(window));
    }

    // Records the challenge of each begin answer and answers with its "userVerification" and
    // "allowCredentials" replaced when the test says so.
    void scriptBegin()
    {
        // The script changes the server's normal answer and doesn't build one, so the options that
        // a test leaves alone stay real. It captures the fixture and shares the fields below with
        // the test's thread, so they are used only under the mutex.
        server_->setEndpointScript(Endpoint::FidoBegin, [this](const qvtestidp::Exchange& exchange) {
            qvtestserver::Answer answer = exchange.normalAnswer();
            auto body = nlohmann::json::parse(answer.body);
            const std::lock_guard lock(mutex_);
            // An empty text leaves the server's own value in place.
            if (!verification_.empty()) body["publicKey"]["userVerification"] = verification_;
            // An explicit empty array, so the member stays in the answer as a list without entries
            // and does not turn into null.
            if (noCredentials_) body["publicKey"]["allowCredentials"] = nlohmann::json::array();
            challenges_.push_back(body["publicKey"]["challenge"]);
            answer.body = body.dump();
            return answer;
        });
    }
    void answerBeginWith(const std::string& verification, bool noCredentials = false)
    {
        // Both values change under one lock, so a begin answer can't combine the verification of
        // one row with the credentials of another.
        const std::lock_guard lock(mutex_);
        verification_ = verification;
        noCredentials_ = noCredentials;
    }
    std::string lastChallenge()
    {
        const std::lock_guard lock(mutex_);
        // Empty when no begin request has been answered yet, since back() on an empty vector is
        // undefined.
        return challenges_.empty() ? std::string() : challenges_.back();
    }

private:
    std::mutex mutex_;
    std::string verification_;
    bool noCredentials_ = false;
    std::vector<std::string> challenges_;
};

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Credential ids are handed round in base64, while the service's allow list holds raw bytes, so
// the expected ids are decoded before they are compared.
std::vector<std::uint8_t> decoded(const std::string& base64)
{
    const nc::SecureBuffer bytes =
        nc::crypto::base64DecodeSecure(nc::SecureBuffer(base64.data(), base64.size()));
    return {bytes.data(), bytes.data() + bytes.size()};
}

TEST_F(WebAuthnValidatorTest, TheServiceIsAskedWithTheServersOptionsOverTheTilesWindow)
{
    const std::string first = addKeyForAlice(usbKey("Client key"));
    const std::string second = addKeyForAlice(usbKey("Spare key"));
    install();
    scriptBegin();
    // The last row changes two things at once: verification is required and the list of
    // credentials is emptied.
    const struct {
        const char* verification;
        std::uint32_t requirement;
        bool noCredentials;
    } rows[] = {{"discouraged", WEBAUTHN_USER_VERIFICATION_REQUIREMENT_DISCOURAGED, false},
                {"preferred", WEBAUTHN_USER_VERIFICATION_REQUIREMENT_PREFERRED, false},
                {"required", WEBAUTHN_USER_VERIFICATION_REQUIREMENT_REQUIRED, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.verification);
        answerBeginWith(row.verification, row.noCredentials);
        // The dialog is made to end with an error because only the arguments of the call matter
        // here. Each row thus finishes with the exception expected below, and nothing is sent for
        // verification.
        qvsim::scriptWebAuthnOutcomes({WebAuthnOutcome::returning(NTE_NOT_FOUND)});
        const auto validator = validatorWith(window_);
        EXPECT_EQ(validator->Validate(), Validator::Waiting);
        EXPECT_EQ(validator->GetStep(), Validator::WaitingForAssert);
        EXPECT_EQ(validator->GetMessageCode(), 173);
        EXPECT_THROW(validator->Validate(), nc::AbortLoginException);

        const auto calls = qvsim::webAuthnGetAssertionCalls();
        // Stops the test when no call was recorded, since back() below needs one. The last call is
        // the one that belongs to this row.
        ASSERT_FALSE(calls.empty());
        const qvsim::WebAuthnGetAssertionCall& call = calls.back();
        EXPECT_EQ(call.window, &windowObject);
        EXPECT_EQ(call.rpId, kRelyingParty);
        // The version tells the service which members of the options structure it may read, so a
        // change of version has to go together with the members that it adds.
        EXPECT_EQ(call.optionsVersion, 9u);
        EXPECT_EQ(call.timeoutMilliseconds, 60000u);
        EXPECT_EQ(call.userVerification, row.requirement);
        EXPECT_EQ(call.attachment, 0u);
        EXPECT_EQ(call.flags, 0u);
        EXPECT_EQ(call.extensionCount, 0u);
        EXPECT_EQ(call.plainCredentialCount, 0u);
        EXPECT_FALSE(call.u2fAppId.has_value());
        EXPECT_FALSE(call.cancellationId.has_value());
        EXPECT_EQ(call.clientDataVersion, 1u);
        EXPECT_EQ(call.hashAlgorithm, "SHA-256");
        // Compared byte for byte, so the order of the members and the absence of spaces count: the
        // signature covers a hash of exactly these bytes. The challenge is the one recorded from
        // this row's begin answer.
        const std::string json = R"({"challenge":")" + nc::crypto::toBase64Url(lastChallenge()) +
                                 R"(","origin":"https://127.0.0.1","type":"webauthn.get"})";
        EXPECT_EQ(call.clientData, bytesOf(json));
        // The list must be passed even when it has no entries: the row without credentials expects
        // an empty list, not a missing one.
        ASSERT_TRUE(call.allowList.has_value());
        if (row.noCredentials) {
            EXPECT_TRUE(call.allowList->empty());
        } else {
            // Vectors compare in order, so the credentials must reach the service in the order in
            // which they were added.
            const std::vector<qvsim::WebAuthnAllowedCredential> expected = {
                {1, decoded(first), "public-key", 0}, {1, decoded(second), "public-key", 0}};
            EXPECT_EQ(*call.allowList, expected);
        }
    }
}

// What the dialog ends with, and what the validator makes of it.
struct OutcomeRow {
    const char* name;
    WebAuthnOutcome outcome;
    std::int32_t code;  // 0: the assertion, verified by the server
    const char* message;
    // Compared both with HasCancelled and with the presence of the log line about the user's
    // cancel, so a row with false also proves that neither appears.
    bool cancelled;
    friend void PrintTo(const OutcomeRow& row, std::ostream* os) { *os << row.name; }
};

class WebAuthnOutcomeTest : public WebAuthnValidatorTest,
                            public ::testing::WithParamInterface<OutcomeRow> {};

TEST_P(WebAuthnOutcomeTest, TheDialogsOutcomeEndsTheStep)
{
    const OutcomeRow& row = GetParam();
    const std::string id = addKeyForAlice(usbKey("Client key"));
    install();
    qvsim::scriptWebAuthnOutcomes({row.outcome});
    const auto validator = validatorWith(window_);
    ASSERT_EQ(validator->Validate(), Validator::Waiting);

    qvtest::StderrCapture capture;
    // In a failing row the first Validate throws and the expectations after it are skipped. One
    // block therefore serves both kinds of row, and the code below looks at what was caught.
    const qvtest::Caught outcome = qvtest::caught<nc::Exception>([&] {
        EXPECT_EQ(validator->Validate(), Validator::Ready);
        EXPECT_EQ(validator->GetStep(), Validator::WaitingForAuth);
        EXPECT_EQ(validator->GetMessageCode(), 168);
        EXPECT_EQ(validator->Validate(), Validator::Done);
    });
    EXPECT_EQ(validator->HasCancelled(), row.cancelled);
    if (row.code == 0) {
        EXPECT_EQ(outcome.type, std::type_index(typeid(void))) << outcome.message;
        // The counter of the credential rises only through the server's check, so Done rests on a
        // verified assertion.
        EXPECT_EQ(server_->fidoSignCount("alice", id), 1u);
        return;
    }
    EXPECT_EQ(outcome.type, std::type_index(typeid(nc::AbortLoginException)));
    EXPECT_EQ(outcome.code, row.code);
    EXPECT_EQ(outcome.message, std::string(kFailPrefix) + row.message);
    const auto lines = qvtest::unindented(qvtest::logLines(capture.text()));
    EXPECT_EQ(hasLine(lines, "DEBUG", "End-User cancel assertion"), row.cancelled);
    EXPECT_TRUE(requestsTo(Endpoint::FidoComplete).empty());
}

// A cancel can arrive in three forms, and each must give 1436. The first two are the same Win32
// error: 0x04C7 is 1223, and 0x80070000 marks it as wrapped in an HRESULT, which the cast makes a
// negative 32-bit number. A successful return without an assertion is also a failure and gets the
// same 1137 as a credential that was not found.
INSTANTIATE_TEST_SUITE_P(
    Rows, WebAuthnOutcomeTest,
    ::testing::Values(
        OutcomeRow{"Verified", WebAuthnOutcome::assertionFrom("Client key"), 0, "", false},
        OutcomeRow{"CancelledByTheUser", WebAuthnOutcome::returning(static_cast<std::int32_t>(0x800704C7)),
                   1436, "The login was cancelled.", true},
        OutcomeRow{"CancelledAsAWin32Error", WebAuthnOutcome::returning(1223), 1436,
                   "The login was cancelled.", true},
        OutcomeRow{"CancelledAsTheUsersCancel", WebAuthnOutcome::returning(NTE_USER_CANCELLED),
                   1436, "The login was cancelled.", true},
        OutcomeRow{"NoCredentialFound", WebAuthnOutcome::returning(NTE_NOT_FOUND), 1137,
                   "There was an internal error.", false},
        OutcomeRow{"SuccessWithoutAssertion", WebAuthnOutcome::successWithoutAssertion(), 1137,
                   "There was an internal error.", false}),
    [](const ::testing::TestParamInfo<OutcomeRow>& info) { return std::string(info.param.name); });

TEST_F(WebAuthnValidatorTest, StepsAndTheirGuards)
{
    addKeyForAlice(usbKey("Client key"));
    install();

    // No window lent yet: the holder's null handle, or no holder at all.
    for (const bool holder : {true, false}) {
        SCOPED_TRACE(holder ? "null handle" : "no holder");
        const auto validator =
            validatorWith(holder ? std::make_shared<HWND>(nullptr) : std::shared_ptr<HWND>());
        // A fresh capture for each round, so the error line of the first case can't satisfy the
        // check of the second.
        qvtest::StderrCapture capture;
        expectThrows<nc::AbortLoginException>([&] { validator->Validate(); },
                                              std::string(kFailPrefix) + "Invalid parent window",
                                              1425);
        EXPECT_TRUE(hasLine(qvtest::unindented(qvtest::logLines(capture.text())), "ERROR",
                            "Invalid parent window: no value"));
    }
    // The window is checked before the server is asked for a challenge, so neither attempt leaves
    // a begin request behind.
    EXPECT_TRUE(requestsTo(Endpoint::FidoBegin).empty());

    const auto validator = validatorWith(window_);
    const struct {
        Validator::Step step;
        int message;
    } messages[] = {{Validator::Initial, 39}, {Validator::WaitingForAssert, 173},
                    {Validator::WaitingForAuth, 168}, {Validator::PinRequired, 39},
                    {Validator::CheckAcceptFinished, 39}};
    // The codes differ from those of the local-key validator where the dialog takes over: the
    // assertion step shows 173, and CheckAcceptFinished, 168 there, falls back to 39 here.
    for (const auto& m : messages) {
        validator->SetStep(m.step);
        EXPECT_EQ(validator->GetMessageCode(), m.message) << Validator::StepName(m.step);
    }
    // The number in the text is the enum value of PinRequired, a step this validator refuses; the
    // wording is the same as that of the local-key validator.
    validator->SetStep(Validator::PinRequired);
    expectThrows<nc::AbortLoginException>(
        [&] { validator->Validate(); },
        std::string(kFailPrefix) + "Step 5 is invalid for FIDO2Validator.", 1425);
    // Setting the step by hand leaves out the begin request, so there are no options to call the
    // service with. The next guard does the same for the finish, which lacks the assertion.
    validator->SetStep(Validator::WaitingForAssert);
    expectThrows<nc::AbortLoginException>(
        [&] { validator->Validate(); },
        std::string(kFailPrefix) + "No fido2 assert data to do the assertion", 1425);
    validator->SetStep(Validator::WaitingForAuth);
    expectThrows<nc::AbortLoginException>(
        [&] { validator->Validate(); },
        std::string(kFailPrefix) + "No fido2 asserted data to do the assert_finish", 1425);
    // No guard in this test may open a dialog before it throws.
    EXPECT_TRUE(qvsim::webAuthnGetAssertionCalls().empty());
}

TEST_F(WebAuthnValidatorTest, ACancelWhileTheDialogIsOpenLeavesItOpenAndEndsTheAttempt)
{
    addKeyForAlice(usbKey("Client key"));
    install();
    // The scripted dialog stays open until releaseWebAuthnDialog gives it an outcome, which lets
    // the test place the cancel between the two.
    qvsim::scriptWebAuthnOutcomes({WebAuthnOutcome::heldOpen()});
    const auto validator = validatorWith(window_);
    ASSERT_EQ(validator->Validate(), Validator::Waiting);

    // Validate doesn't return while the dialog is open, so it runs on its own thread and the test
    // keeps control of the order of events.
    auto asserting = std::async(std::launch::async, [&] {
        return qvtest::caught<nc::Exception>([&] { validator->Validate(); });
    });
    // Without this wait the cancel could come before the service is called, and the test would be
    // about a different case.
    ASSERT_TRUE(qvsim::waitForHeldWebAuthnDialogs(1));
    // The join returns while the dialog is still held, which shows that Cancel only records the
    // wish and does not wait for the blocked call.
    std::thread([&] { validator->Cancel(); }).join();
    EXPECT_TRUE(validator->HasCancelled());
    // Waits the whole reaction time on purpose: that Validate has not returned can be shown only
    // by giving it time to do so.
    EXPECT_FALSE(eventually([&] { return qvtest::isReady(asserting); }, qvtest::REACTION_TIME))
        << "the dialog stays open";
    EXPECT_EQ(qvsim::heldWebAuthnDialogs(), 1u);

    // The user completes the dialog: the assertion belongs to nobody any more.
    ASSERT_TRUE(qvsim::releaseWebAuthnDialog(WebAuthnOutcome::assertionFrom("Client key")));
    // The dialog has delivered a good assertion, yet the attempt ends with 1436: a cancel recorded
    // during the call outweighs the result that the call brings back.
    const qvtest::Caught outcome = asserting.get();
    EXPECT_EQ(outcome.type, std::type_index(typeid(nc::AbortLoginException)));
    EXPECT_EQ(outcome.code, 1436);
    EXPECT_EQ(outcome.message, std::string(kFailPrefix) + "The login was cancelled.");
    EXPECT_EQ(validator->GetErrorCode(), 1436);
    // The step is forced to the finish to find out whether the late assertion was stored. Had it
    // been kept, this call would send it to the server, and the check for finish requests below
    // would find it.
    validator->SetStep(Validator::WaitingForAuth);
    EXPECT_THROW(validator->Validate(), nc::AbortLoginException) << "no assertion was kept";
    EXPECT_TRUE(requestsTo(Endpoint::FidoComplete).empty());
}

TEST_F(WebAuthnValidatorTest, WithoutTheServiceNoValidatorIsMade)
{
    // Before the process's first use of the service.
    qvsim::setLibraryPresent("webauthn", false);
    install();
    // The missing library shows when the object is constructed and not at the first Validate, so
    // no validator exists that could fail later. The exception type is a template over the class,
    // whose name also stands in the message.
    expectThrows<nc::CreationException<FIDO2WebAuthnValidator>>(
        [&] { validatorWith(window_); },
        "Object of type: nc::FIDO2WebAuthnValidator cannot be created: Unable to load webauthn "
        "library",
        1024);
}

}  // namespace
