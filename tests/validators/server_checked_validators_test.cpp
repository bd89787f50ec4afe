// The validators whose answer comes from the identity server: a delivered passcode, security
// questions, a PIN and a YubiKey code, each against the test identity server on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/exceptions.h"
#include "tests/support/expect_throws.h"
#include "tests/validators/validator_machine.h"
#include "validators/validator_factory.h"

namespace {

using qvtest::expectThrows;
using qvtest::validators::jsonAnswer;
using qvtest::validators::kFactorId;
using qvtest::validators::kPasscode;
using qvtest::validators::kPin;
using qvtest::validators::kYubikeyCode;
using qvtest::validators::secure;
using qvtest::validators::ValidatorMachineTest;
using qvtestidp::Endpoint;

// The tests put this before the detail they expect and check it together with an exception type
// and a numeric code. A wrong answer raises FailLoginException with 1438, while missing input or a
// server error raises AbortLoginException with another code.
constexpr const char* kFailPrefix = "There was an error validating the credential: ";

class ServerCheckedValidatorTest : public ValidatorMachineTest {
protected:
    // Each call makes a new validator, so a test that needs several steps of one attempt must hold
    // on to the result. The empty last argument is the token type, which the cancel tests fill in
    // only for oath.
    std::shared_ptr<nc::Validator> validatorFor(const std::string& type)
    {
        return nc::GetValidatorForCapability(makeAlice(), kFactorId, type, "");
    }
};

TEST_F(ServerCheckedValidatorTest, ADeliveredPasscodeIsAskedForThenChecked)
{
    install();
    const auto validator = validatorFor("sms");

    // The first Validate only has the code delivered. It leaves the step at Invoked, and the
    // Validate calls after it check a code instead of asking for another delivery.
    EXPECT_EQ(validator->Validate(), nc::Validator::InputRequired);
    EXPECT_EQ(validator->GetStep(), nc::Validator::Invoked);
    const auto deliveries = requestsTo(Endpoint::DeliverPasscode);
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(bodyOf(deliveries[0])["type"], "sms");
    EXPECT_EQ(bodyOf(deliveries[0])["factor_id"], kFactorId);
    EXPECT_EQ(apiRequests(), 1u);

    // With no code set, Validate throws before it sends anything, so the request count stays at
    // the one delivery. The validator stays usable, and the steps below go on with it.
    expectThrows<nc::AbortLoginException>([&] { validator->Validate(); },
                                          std::string(kFailPrefix) + "Field is empty", 1431);
    EXPECT_EQ(apiRequests(), 1u);

    // A wrong code does not end the attempt: the same validator takes a second code and checks it
    // without a new delivery.
    validator->SetOTP(secure("000000"));
    expectThrows<nc::FailLoginException>([&] { validator->Validate(); },
                                         std::string(kFailPrefix) + "OTP is invalid.", 1438);
    validator->SetOTP(secure(kPasscode));
    EXPECT_EQ(validator->Validate(), nc::Validator::Done);
    const auto checks = requestsTo(Endpoint::ValidatePasscode);
    // The two checks are the wrong code and the right one. The empty attempt left no request, so
    // index 1 is the accepted check.
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(bodyOf(checks[1])["domain"], "");
    EXPECT_EQ(bodyOf(checks[1])["otp"], kPasscode);

    // Reset asks the server for a new passcode.
    validator->Reset();
    EXPECT_EQ(validator->Validate(), nc::Validator::InputRequired);
    // The requests were not cleared, so the count is one delivery from the start plus one after
    // Reset.
    EXPECT_EQ(requestsTo(Endpoint::DeliverPasscode).size(), 2u);
}

TEST_F(ServerCheckedValidatorTest, ServerErrorsOfADeliveredPasscodeKeepOrNarrowTheirCode)
{
    install();
    // The final 1 limits the prepared answer to one request. The 404 gives 1375 in the text, but
    // the exception carries the general code 1425.
    server_->setEndpointAnswer(Endpoint::DeliverPasscode,
                               jsonAnswer(404, R"({"status":"not_found","message":"no factor"})"), 1);
    expectThrows<nc::AbortLoginException>([&] { validatorFor("call")->Validate(); },
                                          std::string(kFailPrefix) + "Invoke failed: 1375.", 1425);

    // Here the HTTP status is 200 and the error stands in the body. Its code 1386 is kept both in
    // the text and as the exception's code.
    server_->setEndpointAnswer(Endpoint::DeliverPasscode,
                               jsonAnswer(200, R"({"status":"server_error","message":""})"), 1);
    expectThrows<nc::AbortLoginException>([&] { validatorFor("email")->Validate(); },
                                          std::string(kFailPrefix) + "Invoke failed: 1386.", 1386);

    const auto validator = validatorFor("help_desk");
    // The delivery has to succeed first, or the next Validate would not be the check that the
    // prepared 400 is meant for. The code typed is the right one, so the failure comes from the
    // server's answer alone.
    ASSERT_EQ(validator->Validate(), nc::Validator::InputRequired);
    validator->SetOTP(secure(kPasscode));
    server_->setEndpointAnswer(Endpoint::ValidatePasscode,
                               jsonAnswer(400, R"({"status":"invalid","message":"Locked"})"), 1);
    expectThrows<nc::AbortLoginException>(
        [&] { validator->Validate(); },
        std::string(kFailPrefix) + "OTP validation encountered an error: 1376.", 1425);
}

TEST_F(ServerCheckedValidatorTest, SecurityQuestionsAskForAnswersThenSendEveryOne)
{
    install();
    const auto validator = validatorFor("kbq");
    // Unlike a passcode, security questions need nothing from the server at this point: the first
    // Validate only moves the step to WaitingForAnswers.
    EXPECT_EQ(validator->Validate(), nc::Validator::InputRequired);
    EXPECT_EQ(validator->GetStep(), nc::Validator::WaitingForAnswers);
    EXPECT_EQ(apiRequests(), 0u);

    // The counts are checked before anything is sent.
    const struct {
        std::vector<std::string> questions;
        std::vector<std::string> answers;
    } mismatches[] = {
        {{"q1", "q2"}, {"blue"}},
        {{}, {"blue"}},
        {{"q1"}, {}},
    };
    // One validator serves all three cases, as a count mismatch leaves it waiting for answers and
    // the setters replace the earlier lists. The first case must report sizes 2 and 1, the second
    // 0 and 1, the third 1 and 0.
    for (const auto& m : mismatches) {
        std::vector<nc::SecureBuffer> questions, answers;
        for (const auto& q : m.questions) questions.push_back(secure(q));
        for (const auto& a : m.answers) answers.push_back(secure(a));
        validator->SetQuestions(questions);
        validator->SetAnswers(answers);
        // Caught by hand because only the start of the text and the two sizes are checked, not
        // what stands between them.
        try {
            validator->Validate();
            ADD_FAILURE() << "nothing thrown";
        } catch (const nc::AbortLoginException& e) {
            const std::string text = e.what();
            EXPECT_EQ(e.getCode(), 1425);
            EXPECT_TRUE(text.starts_with(std::string(kFailPrefix) +
                                         "Invalid required data to perform validation. "))
                << text;
            EXPECT_NE(text.find("question's vector size: " + std::to_string(m.questions.size())),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("answer's vector size: " + std::to_string(m.answers.size())),
                      std::string::npos)
                << text;
        }
    }
    EXPECT_EQ(apiRequests(), 0u);

    validator->SetQuestions({secure("q1"), secure("q2")});
    validator->SetAnswers({secure("green"), secure("rex")});
    expectThrows<nc::FailLoginException>(
        [&] { validator->Validate(); },
        std::string(kFailPrefix) + "Some of the answers provided were invalid.", 1438);
    const auto sent = requestsTo(Endpoint::ValidateKba);
    // The first answer is wrong and the second right, yet both are sent: a wrong answer does not
    // stop the loop, and the failure is raised after the last one.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(bodyOf(sent[0])["factor_id"], "q1");
    EXPECT_EQ(bodyOf(sent[0])["token"], "green");
    EXPECT_EQ(bodyOf(sent[1])["factor_id"], "q2");
    EXPECT_EQ(bodyOf(sent[1])["token"], "rex");

    // Only the answers are replaced; the questions set before are still held and are paired with
    // them by position.
    validator->SetAnswers({secure("blue"), secure("rex")});
    EXPECT_EQ(validator->Validate(), nc::Validator::Done);
}

TEST_F(ServerCheckedValidatorTest, ASecurityAnswerMissingOrRefusedByTheServerStopsTheLoop)
{
    install();
    const auto validator = validatorFor("kbq");
    ASSERT_EQ(validator->Validate(), nc::Validator::InputRequired);
    validator->SetQuestions({secure("q1"), secure("q2")});

    // The counts match, so the loop starts. The answer to q1 is sent, and the empty one is noticed
    // only at its turn, which leaves exactly one request.
    validator->SetAnswers({secure("blue"), nc::SecureBuffer()});
    expectThrows<nc::AbortLoginException>([&] { validator->Validate(); },
                                          std::string(kFailPrefix) + "Field is empty", 1432);
    ASSERT_EQ(requestsTo(Endpoint::ValidateKba).size(), 1u);

    server_->clearRequests();
    validator->SetAnswers({secure("blue"), secure("rex")});
    // A server error, unlike a wrong answer, ends the loop at once: q1 gets the error and q2 is
    // not sent.
    server_->setEndpointAnswer(Endpoint::ValidateKba,
                               jsonAnswer(200, R"({"status":"server_error","message":""})"), 1);
    expectThrows<nc::AbortLoginException>(
        [&] { validator->Validate(); }, std::string(kFailPrefix) + "Validate KBQ: 'q1' :  ret=1386.",
        1386);
    EXPECT_EQ(requestsTo(Endpoint::ValidateKba).size(), 1u);
}

TEST_F(ServerCheckedValidatorTest, PinAndYubikeyCodesAreCheckedByTheServer)
{
    install();
    const struct {
        const char* type;
        const char* right;
        const char* word;  // in the messages
        Endpoint endpoint;
    } kinds[] = {
        {"pin", kPin, "PIN", Endpoint::ValidatePin},
        {"yubikey", kYubikeyCode, "YubicoOTP", Endpoint::ValidateYubikey},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.type);
        // Both kinds share one server, so the counts below hold for each kind only if the earlier
        // requests are dropped.
        server_->clearRequests();
        const auto validator = validatorFor(k.type);
        // These kinds have no step that asks for input: the very first Validate already needs a
        // code.
        expectThrows<nc::AbortLoginException>([&] { validator->Validate(); },
                                              std::string(kFailPrefix) + "Field is empty", 1431);
        EXPECT_EQ(apiRequests(), 0u);

        validator->SetOTP(secure("99999999"));
        expectThrows<nc::FailLoginException>(
            [&] { validator->Validate(); },
            std::string(kFailPrefix) + "Failed to validate " + k.word + ": valid_otp=0.", 1438);

        server_->setEndpointAnswer(k.endpoint,
                                   jsonAnswer(400, R"({"status":"invalid","message":"Locked"})"), 1);
        validator->SetOTP(secure(k.right));
        expectThrows<nc::AbortLoginException>(
            [&] { validator->Validate(); },
            std::string(kFailPrefix) + "Failed to validate " + k.word + ": ret=1376.", 1425);

        // The code set before the prepared error is still held, so the same Validate succeeds
        // without another SetOTP once that single answer is used up.
        EXPECT_EQ(validator->Validate(), nc::Validator::Done);
        const auto sent = requestsTo(k.endpoint);
        // The three requests are the wrong code, the one answered with 400 and the accepted one;
        // the empty attempt sent none.
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(bodyOf(sent[2])["token"], k.right);
    }
}

TEST_F(ServerCheckedValidatorTest, PinAndYubikeyWithTheServerOffline)
{
    install();
    qvtestserver::Answer failing;
    failing.status = 500;
    // The failing probe makes the server count as offline, and it must do so for both rounds of
    // the loop.
    server_->setEndpointAnswer(Endpoint::Probe, failing);
    for (const auto& [type, word] : {std::pair{"pin", "PIN"}, std::pair{"yubikey", "YubicoOTP"}}) {
        SCOPED_TRACE(type);
        const auto validator = validatorFor(type);
        // The PIN serves for the YubiKey too: the code must only be non-empty to get past the
        // empty-field check, as it is never sent. The offline code 1327 is kept as the exception's
        // code, where 1376 above became 1425.
        validator->SetOTP(secure(kPin));
        expectThrows<nc::AbortLoginException>(
            [&] { validator->Validate(); },
            std::string(kFailPrefix) + "Failed to validate " + word + ": ret=1327.", 1327);
    }
    EXPECT_EQ(apiRequests(), 0u);
}

}  // namespace
