// Logon attempts that take more than one Submit or typed answers, against the test identity
// server: a passcode delivered by the first Submit and typed for the second, the directory password
// the OATH validator asks for, security questions, and a security key in a Remote Desktop session
// without the WebAuthn service. Security keys themselves: security_key_attempt_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oath/oath.h"
#include "platform/sim/machine.h"
#include "platform/sim/sessions.h"
#include "runtime/secure_buffer.h"
#include "tests/mfa/input_attempt_fixture.h"

namespace qvtest::mfa {
namespace {

TEST_F(MfaInputAttempt, ADeliveredPasscodeIsAskedForAndTheSecondSubmitSignsInWithIt)
{
    selectWith({capability("s1", "+15551234567", "sms")});
    EXPECT_EQ(submit(), std::vector<std::string>{"Connecting..."});
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::DeliverPasscode), 0u) << "Connect asks nothing";

    expectNotFinished(driver().getSerialization());
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::DeliverPasscode), 1u);
    const auto passcode = server_->deliveredPasscode("alice");
    ASSERT_TRUE(passcode.has_value());
    EXPECT_TRUE(shown(FieldId::Otp));
    EXPECT_EQ(view(FieldId::Submit).submitAdjacentTo, toIndex(FieldId::Otp));
    EXPECT_TRUE(shown(FieldId::Status));
    EXPECT_EQ(text(FieldId::Status), "We sent a passcode to ########4567");

    const std::shared_ptr<nc::Validator> first = tile().validator();
    typeInto(FieldId::Otp, std::u16string(passcode->begin(), passcode->end()));
    EXPECT_EQ(submit(), std::vector<std::string>{"Connecting..."});
    EXPECT_EQ(tile().validator(), first) << "the second Submit goes on with the validator";

    expectSignedIn(driver().getSerialization());
    EXPECT_EQ(requestsTo(qvtestidp::Endpoint::DeliverPasscode), 1u);
    const auto checks = bodiesAt(qvtestidp::Endpoint::ValidatePasscode);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].value("otp", ""), *passcode);
}

TEST_F(MfaInputAttempt, TheDirectoryPasswordTheServerWantsIsAskedForAndSentWithTheNextSubmit)
{
    // The server knows another password than Windows: the directory behind it holds its own.
    const std::string seed = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
    qvtestidp::UserConfig& demo = otherUsers_["demo"];
    demo.factors = {flow::oathFactor("o1")};
    demo.oath["o1"] = qvtestidp::OathSeed{seed};
    demo.password = "Directory-Pass-9";
    // The time held in the middle of a 30-second step, so that the code stays the same.
    const std::int64_t seconds = 1'900'000'005;
    qvsim::setSystemTime(seconds * 10'000'000);
    nc::SecureBuffer code;
    ASSERT_EQ(nc::oath::GenerateOTP(seed, 6, static_cast<std::uint64_t>(seconds / 30), &code), 0);

    auto user = localDemo({capability("o1", "Authenticator", "oath", "totp")}, "Correct-Horse-7");
    user->SetPassword(nc::SecureWString(u"Correct-Horse-7", 15));
    selectTile(user, {{"store_seeds", true}});
    typeInto(FieldId::Otp, std::u16string(code.c_str(), code.c_str() + code.size()));
    EXPECT_EQ(submit(), std::vector<std::string>{"Connecting..."});

    expectNotFinished(driver().getSerialization());
    EXPECT_TRUE(shown(FieldId::AdPassword));
    EXPECT_EQ(text(FieldId::Status), "Please enter your Active Directory password.");
    auto seedRequests = bodiesAt(qvtestidp::Endpoint::RetrieveSeed);
    ASSERT_EQ(seedRequests.size(), 1u);
    EXPECT_EQ(seedRequests[0].value("password", ""), "Correct-Horse-7");

    typeInto(FieldId::AdPassword, u"Directory-Pass-9");
    EXPECT_EQ(submit(), std::vector<std::string>{"Connecting..."});
    // Windows gets the Windows password; the server got the directory's.
    expectSignedIn(driver().getSerialization());
    seedRequests = bodiesAt(qvtestidp::Endpoint::RetrieveSeed);
    ASSERT_EQ(seedRequests.size(), 2u);
    EXPECT_EQ(seedRequests[1].value("user_id", ""), "demo");
    EXPECT_EQ(seedRequests[1].value("password", ""), "Directory-Pass-9");
    EXPECT_EQ(seedRequests[1].value("token", ""), code.c_str());
}

TEST_F(MfaInputAttempt, SecurityAnswersGoToTheServerInTheOrderOfTheQuestions)
{
    alice_.kba = {{"q1", "Rex"}, {"q2", "Beetle"}};
    selectWith({capability("q1", "First pet?", "kbq"), capability("q2", "First car?", "kbq")});
    EXPECT_EQ(text(FieldId::KbQuestion3), "First pet?");
    EXPECT_EQ(text(FieldId::KbQuestion2), "First car?");

    EXPECT_EQ(submit(), std::vector<std::string>{"Connecting..."});
    EXPECT_EQ(tile().validator()->GetStep(), nc::Validator::WaitingForAnswers);
    EXPECT_TRUE(bodiesAt(qvtestidp::Endpoint::ValidateKba).empty())
        << "Connect only hands over the questions";

    typeInto(FieldId::KbAnswer3, u"Rex");
    typeInto(FieldId::KbAnswer2, u"Beetle");
    expectSignedIn(driver().getSerialization());
    const auto answers = bodiesAt(qvtestidp::Endpoint::ValidateKba);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].value("factor_id", ""), "q1");
    EXPECT_EQ(answers[0].value("token", ""), "Rex");
    EXPECT_EQ(answers[1].value("factor_id", ""), "q2");
    EXPECT_EQ(answers[1].value("token", ""), "Beetle");
}

TEST_F(MfaInputAttempt, ASecurityKeyInARemoteSessionIsNotAvailable)
{
    // A system without the WebAuthn service, before the process first asks for it.
    qvsim::setLibraryPresent("webauthn", false);
    qvsim::Session session;
    session.remote = true;
    qvsim::setSession(session);
    selectWith({capability("s1", "+15551234567", "sms"), capability("f1", "Security key", "fido2")});
    // Choosing the key hides Submit.
    ASSERT_EQ(driver().setComboBoxSelectedValue(toIndex(FieldId::SecondFactorMethods), 1), S_OK);
    EXPECT_FALSE(shown(FieldId::Submit));

    // LogonUI connects anyway.
    StderrCapture capture;
    EXPECT_EQ(submit(E_ABORT), std::vector<std::string>{"Connecting..."});
    EXPECT_TRUE(has(lines(capture), "ERROR",
                    "Unable to create FIDO2 validator, fido authentication will not be available: "
                    "Object of type: nc::FIDO2WebAuthnValidator cannot be created: Unable to load "
                    "webauthn library"))
        << capture.text();
    EXPECT_TRUE(has(lines(capture), "ERROR", "No validator created"));
    EXPECT_EQ(tile().validator(), nullptr);

    expectAborted(driver().getSerialization(),
                  "FIDO2 authenticators are not available at this moment.\nPlease proceed with a "
                  "different second-factor.");
}

}  // namespace
}  // namespace qvtest::mfa
