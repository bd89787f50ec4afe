// How a password tile finishes an attempt once Windows has judged it (ReportResult): the text a
// failure shows, the way into the change-password state, and the bookkeeping of a success.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/lsa_logon.h"
#include "platform/ole32.h"
#include "runtime/strings.h"
#include "runtime/text_conversion.h"
#include "identity/windows/utilities.h"
#include "storage/preferences.h"
#include "tests/credentials/password_tile_fixture.h"

namespace qvtest::mfa {
namespace {

constexpr NTSTATUS kAccountRestriction = static_cast<NTSTATUS>(0xC000006Eu);
constexpr NTSTATUS kPasswordExpired = static_cast<NTSTATUS>(0xC0000071u);
constexpr NTSTATUS kPasswordMustChange = static_cast<NTSTATUS>(0xC0000224u);
constexpr NTSTATUS kPasswordChangeRequired = static_cast<NTSTATUS>(0xC000030Cu);
constexpr NTSTATUS kAccountDisabled = static_cast<NTSTATUS>(0xC0000072u);

using ReportResultTest = PasswordTileTest;

TEST_F(ReportResultTest, NullOutPointersAreRefused)
{
    installWithProvider();
    OpenPasswordTile& tile = selectPasswordTile(alice(), CPUS_LOGON);
    LPWSTR text = nullptr;
    CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
    EXPECT_EQ(tile.ReportResult(STATUS_LOGON_FAILURE, 0, nullptr, &icon), E_INVALIDARG);
    EXPECT_EQ(tile.ReportResult(STATUS_LOGON_FAILURE, 0, &text, nullptr), E_INVALIDARG);
    EXPECT_EQ(text, nullptr);
}

// Failures Windows reports outside the change-password state: the text the user reads with the
// error icon, the tile's user dropping the password of the attempt, and the ERROR line.
TEST_F(ReportResultTest, FailuresShowTheirTextAndDropTheAttempt)
{
    struct Case {
        const char* name;
        NTSTATUS status;
        NTSTATUS substatus;
        std::string text;
    };
    installWithProvider();
    const Case cases[] = {
        {"wrong password", STATUS_LOGON_FAILURE, static_cast<NTSTATUS>(0xC000006Au),
         "Sorry, something you entered was incorrect."},
        {"restriction shows the sub-status", kAccountRestriction, kAccountDisabled,
         nc::strings::rtrim(kestrov::util::NtStatusToString(kAccountDisabled))},
        {"expired alone is an ordinary failure", kPasswordExpired, 0,
         nc::strings::rtrim(kestrov::util::NtStatusToString(kPasswordExpired))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<kestrov::User> user = aliceAskedForSecondFactor();
        OpenPasswordTile& tile = selectPasswordTile(user, CPUS_LOGON);
        user->SetPassword(wide(u"typed-Pa55"));
        StderrCapture capture;
        const Reported reported = report(tile, c.status, c.substatus);
        EXPECT_EQ(reported.hr, S_OK);
        EXPECT_FALSE(c.text.empty());
        EXPECT_EQ(firstLine(reported.text), c.text);
        EXPECT_EQ(reported.icon, CPSI_ERROR);
        EXPECT_TRUE(user->GetPassword().empty());
        const auto log = lines(capture);
        char expected[160];
        std::snprintf(expected, sizeof expected,
                      "logon failure for user 'alice', ntsStatus=0x%x, ntsSubstatus=0x%x",
                      static_cast<unsigned>(c.status), static_cast<unsigned>(c.substatus));
        EXPECT_TRUE(has(log, "ERROR", expected));
        EXPECT_EQ(static_cast<kestrov::CredentialOwner*>(provider_)->getChangePasswordUser(),
                  nullptr);
    }
}

// Every status that asks for a new password moves the tile to the change-password screen on
// Windows 10, with the provider in the change-password state and no status text.
TEST_F(ReportResultTest, PasswordChangeRequiredEntersTheChangePasswordState)
{
    struct Case {
        NTSTATUS status;
        NTSTATUS substatus;
    };
    installWithProvider();
    auto* owner = static_cast<kestrov::CredentialOwner*>(provider_);
    for (const Case c : {Case{kPasswordMustChange, 0}, Case{kPasswordChangeRequired, 0},
                         Case{kAccountRestriction, kPasswordExpired}}) {
        SCOPED_TRACE(c.status);
        std::shared_ptr<kestrov::User> user = aliceAskedForSecondFactor();
        OpenPasswordTile& tile = selectPasswordTile(user, CPUS_LOGON);
        user->SetPassword(wide(u"old-Pa55"));
        StderrCapture capture;
        const Reported reported = report(tile, c.status, c.substatus);
        EXPECT_EQ(reported.hr, S_OK);
        EXPECT_EQ(reported.text, "");
        EXPECT_EQ(reported.icon, CPSI_NONE);
        char expected[96];
        std::snprintf(expected, sizeof expected,
                      "Login result: PASSWORD CHANGE REQUIRED (ntsStatus=0x%x)",
                      static_cast<unsigned>(c.status));
        EXPECT_TRUE(has(lines(capture), "INFO", expected));
        EXPECT_TRUE(passwordShown());
        EXPECT_EQ(field(FieldId::Password).text.value_or(""), "");
        EXPECT_EQ(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        EXPECT_EQ(field(FieldId::Submit).submitAdjacentTo, toIndex(FieldId::ConfirmPassword));
        EXPECT_EQ(owner->getChangePasswordUser(), user);
        EXPECT_TRUE(user->GetPassword().empty());

        // A refused change keeps the state; a successful one leaves it.
        user->SetNewPassword(wide(u"new-Pa55"));
        EXPECT_EQ(report(tile, STATUS_LOGON_FAILURE, 0).hr, S_OK);
        EXPECT_EQ(owner->getChangePasswordUser(), user);
        EXPECT_TRUE(user->GetNewPassword().empty());
        EXPECT_EQ(report(tile, 0, 0).hr, S_OK);
        EXPECT_EQ(owner->getChangePasswordUser(), nullptr);
    }
}

TEST_F(ReportResultTest, SuccessRecordsTheUserAndTheMethod)
{
    installWithProvider({{"password_bypass_interval", 30}});
    std::shared_ptr<kestrov::User> user = aliceAskedForSecondFactor();
    OpenPasswordTile& tile = selectPasswordTile(user, CPUS_LOGON);
    user->SetPassword(wide(u"typed-Pa55"));
    nc::Interval::DeletePasswordLoginInterval("alice");
    StderrCapture capture;
    const Reported reported = report(tile, 0, 0);
    EXPECT_EQ(reported.hr, S_OK);
    EXPECT_EQ(reported.text, "");
    EXPECT_TRUE(has(lines(capture), "INFO", "Login result: SUCCESS"));
    EXPECT_EQ(nc::Preferences().GetLastAuthenticatedUserSid(), flow::kAliceSid);
    EXPECT_EQ(nc::Preferences("alice").GetLastUsedAuthenticationMethod(), nc::kPassword);
    EXPECT_TRUE(nc::Interval::IsWithinPasswordBypassInterval("alice"));
    EXPECT_EQ(kestrov::ncryptutil::LoadUserBiometricSecret(flow::kAliceSid).view(), u"typed-Pa55")
        << "kept protected for the bypass interval";
}

// A password-only answer: no time stamp is stored, and with the password bypass off and no
// passwordless logon nothing is kept for biometric logon either.
TEST_F(ReportResultTest, SuccessWithoutSecondFactorStoresNoTimeStamp)
{
    installWithProvider({{"mfa_bypass_interval", 30}});
    std::shared_ptr<kestrov::User> user = aliceWith(kPasswordOnly);
    OpenPasswordTile& tile = selectPasswordTile(user, CPUS_LOGON);
    user->SetPassword(wide(u"typed-Pa55"));
    nc::Interval::DeleteMFABypassInterval("alice");
    StderrCapture capture;
    EXPECT_EQ(report(tile, 0, 0).hr, S_OK);
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "Credential didn't use 2FA. Login timestamp will not be stored."));
    EXPECT_FALSE(nc::Interval::IsWithinValidMFABypassInterval("alice"));
    EXPECT_FALSE(user->HasBiometricEnrolled());
}

}  // namespace
}  // namespace qvtest::mfa
