// The password bypass interval carried through whole sign-ins of the local account "demo": a
// logon with the typed password and the push stores the password protected; an unlock within
// the interval signs in with that stored password and the push alone, and Windows judges it;
// what Windows refuses, and what the user cancels, never extends the reuse.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "platform/lsa_logon.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "storage/ncrypt/biometric_secret.h"
#include "storage/preferences.h"
#include "tests/credentials/demo_sign_in_fixture.h"

namespace qvtest::mfa {
namespace {

constexpr std::uint64_t kMinute = 60'000;
constexpr NTSTATUS kMustChangeAfterReuse = static_cast<NTSTATUS>(0xC0000224u);
constexpr char kPasswordStamp[] = "last_password_login_tick";

class PasswordReuseSignIn : public DemoSignInTest {
protected:
    // The uptime stands still from here on, so that the stamps of the interval can be compared.
    void SetUp() override
    {
        DemoSignInTest::SetUp();
        qvsim::setUptime(1000 * kMinute);
    }

    // demo logs on with his typed password and the push, under a 30-minute interval.
    void demoLoggedOnWithTypedPassword()
    {
        installWithProvider({{"version", "v2"}, {"password_bypass_interval", 30}});
        OpenPasswordTile& logon = selectPasswordTile(demoAskedForPush(), CPUS_LOGON);
        type(logon, FieldId::Password, u"Demo-Pa55word");
        ASSERT_TRUE(submit(logon, CPUS_LOGON).signedIn());
        ASSERT_TRUE(nc::Interval::IsWithinPasswordBypassInterval(*demoAskedForPush()));
        stamp_ = passwordStamp();
    }

    long long passwordStamp() const
    {
        return nc::Preferences(demoSid_).get<long long>(kPasswordStamp);
    }

    long long stamp_ = 0;
};

TEST_F(PasswordReuseSignIn, AnUnlockWithinTheIntervalSignsInWithTheStoredPasswordAndThePush)
{
    demoLoggedOnWithTypedPassword();
    qvsim::advanceUptime(5 * kMinute);
    qvsim::clearLsaCalls();

    StderrCapture capture;
    OpenPasswordTile& unlock = selectPasswordTile(demoAskedForPush(), CPUS_UNLOCK_WORKSTATION);
    EXPECT_TRUE(has(lines(capture), "INFO", kWithinLine));
    EXPECT_EQ(field(FieldId::Password).state, CPFS_HIDDEN);
    EXPECT_EQ(field(FieldId::SecondFactorMethods).state, CPFS_DISPLAY_IN_SELECTED_TILE);

    ScriptedStatusSink status;
    const SignIn signIn = submit(unlock, CPUS_UNLOCK_WORKSTATION, status);
    EXPECT_EQ(signIn.connect, S_OK);
    EXPECT_EQ(status.texts.back(), "\U0001F4F1 Please approve the login notification on Demo phone")
        << "the second factor is asked as usual";
    ASSERT_TRUE(signIn.lsa.has_value());
    EXPECT_TRUE(signIn.signedIn());
    const auto calls = qvsim::lsaCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "LsaLogonUser");
    EXPECT_EQ(calls[0].messageType, 7u) << "an unlock logon";
    EXPECT_EQ(calls[0].user, "demo");
    EXPECT_EQ(passwordStamp(), stamp_) << "the reuse does not renew the interval";
    for (const LogLine& line : lines(capture))
        EXPECT_EQ(line.text.find("Demo-Pa55"), std::string::npos) << "never logged";
}

// The account's password was changed elsewhere: Windows refuses the stored one after the push was
// approved, the interval ends, and the next unlock asks for the typed password.
TEST_F(PasswordReuseSignIn, AStoredPasswordWindowsRefusesEndsTheInterval)
{
    demoLoggedOnWithTypedPassword();
    setDemoPassword("Changed-Elsewhere-1");

    OpenPasswordTile& unlock = selectPasswordTile(demoAskedForPush(), CPUS_UNLOCK_WORKSTATION);
    ASSERT_TRUE(unlock.isStoredPasswordReused());
    const SignIn refused = submit(unlock, CPUS_UNLOCK_WORKSTATION);
    ASSERT_TRUE(refused.lsa.has_value());
    EXPECT_EQ(refused.lsa->status, STATUS_LOGON_FAILURE);
    ASSERT_TRUE(refused.result.has_value());
    EXPECT_EQ(firstLine(refused.result->text), "Sorry, something you entered was incorrect.");
    EXPECT_FALSE(nc::Interval::IsWithinPasswordBypassInterval(*demoAskedForPush()));

    OpenPasswordTile& next = selectPasswordTile(demoAskedForPush(), CPUS_UNLOCK_WORKSTATION);
    EXPECT_FALSE(next.isStoredPasswordReused());
    EXPECT_TRUE(passwordShown());
    type(next, FieldId::Password, u"Changed-Elsewhere-1");
    EXPECT_TRUE(submit(next, CPUS_UNLOCK_WORKSTATION).signedIn());
}

// The account's password was changed elsewhere, and a refusal on another tile deleted the stored
// one after the unlock tile took it: the tile hands nothing out, field 12 asks for the typed
// password, and that signs in.
TEST_F(PasswordReuseSignIn, AStoredPasswordGoneBeforeTheHandOutIsNotSent)
{
    demoLoggedOnWithTypedPassword();
    OpenPasswordTile& unlock = selectPasswordTile(demoAskedForPush(), CPUS_UNLOCK_WORKSTATION);
    ASSERT_TRUE(unlock.isStoredPasswordReused());
    setDemoPassword("Changed-Elsewhere-1");
    ASSERT_TRUE(kestrov::ncryptutil::DeleteUserBiometricSecretIf(demoSid_, wide(u"Demo-Pa55word")));
    qvsim::clearLsaCalls();

    const SignIn gone = submit(unlock, CPUS_UNLOCK_WORKSTATION);
    EXPECT_EQ(gone.answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(gone.lsa.has_value()) << "the deleted stored password was handed out";
    EXPECT_TRUE(qvsim::lsaCalls().empty());
    EXPECT_FALSE(unlock.isStoredPasswordReused());
    EXPECT_TRUE(passwordShown());
    type(unlock, FieldId::Password, u"Changed-Elsewhere-1");
    EXPECT_TRUE(submit(unlock, CPUS_UNLOCK_WORKSTATION).signedIn());
}

// The same while the second factor is checked: the unlock's second factor is a PIN that the
// server checks inside GetSerialization, and a refusal on another tile deletes the stored password
// while the server holds that check. Once the PIN passes, nothing is handed out and field 12 asks
// for the typed password.
TEST_F(PasswordReuseSignIn, AStoredPasswordGoneWhileTheSecondFactorIsCheckedIsNotSent)
{
    otherUsers_["demo"].factors.push_back(R"({"id":"n1","value":"PIN","capabilities":["pin"]})");
    otherUsers_["demo"].pin = "2468";
    demoLoggedOnWithTypedPassword();
    auto user = std::make_shared<kestrov::User>("demo", ".", demoSid_);
    user->setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(
        kAskForSecondFactor, {capability("n1", "PIN", "pin")}, "", nc::LoginFlow::kCapabilities,
        10, false));
    OpenPasswordTile& unlock = selectPasswordTile(user, CPUS_UNLOCK_WORKSTATION);
    ASSERT_TRUE(unlock.isStoredPasswordReused());
    type(unlock, FieldId::Otp, u"2468");
    ScriptedStatusSink status;
    ASSERT_EQ(passwordDriver().connect(&status), S_OK);
    setDemoPassword("Changed-Elsewhere-1");
    qvsim::clearLsaCalls();

    const auto held = gate();
    server_->setEndpointScript(qvtestidp::Endpoint::ValidatePin, flow::heldBy(held), 1);
    auto serializing =
        std::async(std::launch::async, [&] { return passwordDriver().getSerialization(); });
    if (!held->holds(1)) {
        held->open();
        FAIL() << "the PIN's check never reached the server";
    }
    ASSERT_TRUE(kestrov::ncryptutil::DeleteUserBiometricSecretIf(demoSid_, wide(u"Demo-Pa55word")));
    held->open();
    ASSERT_EQ(serializing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const qvlogonui::SerializationAnswer answer = serializing.get();
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(answer.blockHandedOut) << "the deleted stored password was handed out";
    EXPECT_TRUE(qvsim::lsaCalls().empty());
    EXPECT_FALSE(unlock.isStoredPasswordReused());
    EXPECT_TRUE(passwordShown());
}

// A reuse the user cancelled leaves the stored password nowhere: once the interval has run out,
// the password typed into field 12 is the one Windows judges (a wrong one is refused although the
// stored one is right), and a refused attempt does not start the interval again.
TEST_F(PasswordReuseSignIn, ACancelledReuseDoesNotOutliveTheInterval)
{
    demoLoggedOnWithTypedPassword();
    std::shared_ptr<kestrov::User> user = demoAskedForPush();
    OpenPasswordTile& unlock = selectPasswordTile(user, CPUS_UNLOCK_WORKSTATION);
    ASSERT_TRUE(unlock.isStoredPasswordReused());
    ScriptedStatusSink cancelling;
    cancelling.cancelFrom = 1;
    const SignIn cancelled = submit(unlock, CPUS_UNLOCK_WORKSTATION, cancelling);
    EXPECT_EQ(firstLine(cancelled.answer.statusText.value_or("")), "The login was cancelled.");
    EXPECT_FALSE(cancelled.lsa.has_value());

    qvsim::advanceUptime(31 * kMinute);
    askForPush(*user);
    reselect(unlock);
    EXPECT_TRUE(passwordShown());
    EXPECT_FALSE(unlock.isStoredPasswordReused());

    type(unlock, FieldId::Password, u"Wrong-Pa55word");
    const SignIn wrong = submit(unlock, CPUS_UNLOCK_WORKSTATION);
    ASSERT_TRUE(wrong.lsa.has_value());
    EXPECT_EQ(wrong.lsa->status, STATUS_LOGON_FAILURE) << "the typed password, not the stored one";
    EXPECT_FALSE(nc::Interval::IsWithinPasswordBypassInterval(*user));
    EXPECT_EQ(passwordStamp(), stamp_);

    reselect(unlock);
    type(unlock, FieldId::Password, u"Demo-Pa55word");
    EXPECT_TRUE(submit(unlock, CPUS_UNLOCK_WORKSTATION).signedIn());
    EXPECT_TRUE(nc::Interval::IsWithinPasswordBypassInterval(*user)) << "a typed password renews it";
}

// Windows asking for a new password after a reuse: the change-password screen asks for the old
// password as after a typed one.
TEST_F(PasswordReuseSignIn, APasswordChangeAfterAReuseAsksForTheOldPassword)
{
    demoLoggedOnWithTypedPassword();
    setDemoPassword(kDemoPassword, qvsim::PasswordState::MustChange);
    std::shared_ptr<kestrov::User> user = demoAskedForPush();
    OpenPasswordTile& unlock = selectPasswordTile(user, CPUS_UNLOCK_WORKSTATION);
    ASSERT_TRUE(unlock.isStoredPasswordReused());

    const SignIn mustChange = submit(unlock, CPUS_UNLOCK_WORKSTATION);
    ASSERT_TRUE(mustChange.lsa.has_value());
    EXPECT_EQ(mustChange.lsa->status, kMustChangeAfterReuse);
    EXPECT_EQ(static_cast<kestrov::CredentialOwner*>(provider_)->getChangePasswordUser(), user);
    EXPECT_FALSE(unlock.isStoredPasswordReused());
    EXPECT_TRUE(unlock._hasUserPassword());
    EXPECT_TRUE(user->GetPassword().empty());
    EXPECT_TRUE(passwordShown());
    EXPECT_EQ(field(FieldId::Password).text.value_or(""), "");
}

}  // namespace
}  // namespace qvtest::mfa
