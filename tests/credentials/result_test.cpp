// How a password tile finishes an attempt once Windows has judged it (ReportResult): the text a
// failure shows, the way into the change-password state (also before Windows 10), the bookkeeping
// of a success, and what the identity server hears of each.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "environment/environment.h"
#include "grace_period/final_time_stamp_cache.h"
#include "loginflow/grace_period_state/grace_period_state.h"
#include "machine/windows/utilities.h"
#include "platform/lsa_logon.h"
#include "platform/ole32.h"
#include "platform/sim/biometrics.h"
#include "platform/winbio.h"
#include "runtime/exception.h"
#include "runtime/strings.h"
#include "runtime/text_conversion.h"
#include "storage/memory_prefs.h"
#include "storage/preferences.h"
#include "tests/credentials/password_tile_fixture.h"
#include "tests/mfa/status_sink.h"

namespace qvtest::mfa {
namespace {

constexpr NTSTATUS kAccountRestriction = static_cast<NTSTATUS>(0xC000006Eu);
constexpr NTSTATUS kPasswordExpired = static_cast<NTSTATUS>(0xC0000071u);
constexpr NTSTATUS kPasswordMustChange = static_cast<NTSTATUS>(0xC0000224u);
constexpr NTSTATUS kPasswordChangeRequired = static_cast<NTSTATUS>(0xC000030Cu);
constexpr NTSTATUS kAccountDisabled = static_cast<NTSTATUS>(0xC0000072u);

using ReportResultTest = PasswordTileTest;

// LogonUI's Submit on the latest tile whose status lets the logon go (the password alone, or a
// second factor met): the tile hands out its logon, whose result the test then reports.
void handOutLogon(qvlogonui::TileDriver& driver)
{
    ScriptedStatusSink status;
    EXPECT_EQ(driver.connect(&status), S_OK);
    const qvlogonui::SerializationAnswer answer = driver.getSerialization();
    EXPECT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_TRUE(answer.blockHandedOut);
}

// alice's second factor, a passcode the server delivers, typed (or, with `wrong`, another one)
// and submitted: the first Submit has the server deliver the passcode, which goes with the
// second. Its answer: the logon handed out, the random password of a refused passcode included.
qvlogonui::SerializationAnswer submitPasscode(qvtestidp::TestIdentityServer& server,
                                              qvlogonui::TileDriver& driver,
                                              kestrov::Credential& tile, bool wrong = false)
{
    ScriptedStatusSink status;
    EXPECT_EQ(driver.connect(&status), S_OK);
    EXPECT_EQ(driver.getSerialization().response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    const auto passcode = server.deliveredPasscode("alice");
    EXPECT_TRUE(passcode.has_value());
    const std::u16string delivered =
        passcode ? std::u16string(passcode->begin(), passcode->end()) : u"";
    const std::u16string code = !wrong ? delivered : delivered == u"000000" ? u"111111" : u"000000";
    EXPECT_EQ(tile.SetStringValue(toIndex(FieldId::Otp), reinterpret_cast<LPCWSTR>(code.c_str())),
              S_OK);
    return driver.getSerialization();
}

// On the change screen: the old password, the new one twice, and GetSerialization, which hands
// out the change request whose result the test then reports.
void handOutChangeRequest(kestrov::Credential& tile, qvlogonui::TileDriver& driver)
{
    for (const auto& [field, text] : {std::pair{FieldId::Password, u"old-Pa55"},
                                      std::pair{FieldId::NewPassword, u"new-Pa55"},
                                      std::pair{FieldId::ConfirmPassword, u"new-Pa55"}})
        EXPECT_EQ(tile.SetStringValue(toIndex(field), reinterpret_cast<LPCWSTR>(text)), S_OK);
    ScriptedStatusSink status;
    EXPECT_EQ(driver.connect(&status), S_OK);
    const qvlogonui::SerializationAnswer answer = driver.getSerialization();
    EXPECT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_TRUE(answer.blockHandedOut);
}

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
        std::shared_ptr<kestrov::User> user = aliceWith(kPasswordOnly);
        OpenPasswordTile& tile = selectPasswordTile(user, CPUS_LOGON);
        user->SetPassword(wide(u"typed-Pa55"));
        handOutLogon(passwordDriver());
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

// Every status that asks for a new password, answering the logon the tile handed out, moves the
// tile to the change-password screen on Windows 10, with the provider in the change-password state
// and no status text.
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
        std::shared_ptr<kestrov::User> user = aliceWith(kPasswordOnly);
        OpenPasswordTile& tile = selectPasswordTile(user, CPUS_LOGON);
        user->SetPassword(wide(u"old-Pa55"));
        handOutLogon(passwordDriver());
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
        handOutChangeRequest(tile, passwordDriver());
        EXPECT_EQ(report(tile, STATUS_LOGON_FAILURE, 0).hr, S_OK);
        EXPECT_EQ(owner->getChangePasswordUser(), user);
        EXPECT_TRUE(user->GetNewPassword().empty());
        handOutChangeRequest(tile, passwordDriver());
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
    nc::Interval::DeletePasswordLoginInterval(*user);
    const auto answer = submitPasscode(*server_, passwordDriver(), tile);
    ASSERT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    StderrCapture capture;
    const Reported reported = report(tile, 0, 0);
    EXPECT_EQ(reported.hr, S_OK);
    EXPECT_EQ(reported.text, "");
    EXPECT_TRUE(has(lines(capture), "INFO", "Login result: SUCCESS"));
    EXPECT_EQ(nc::Preferences().GetLastAuthenticatedUserSid(), flow::kAliceSid);
    EXPECT_EQ(nc::Preferences("alice").GetLastUsedAuthenticationMethod(), nc::kPassword);
    EXPECT_TRUE(nc::Interval::IsWithinPasswordBypassInterval(*user));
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
    nc::Interval::DeleteMFABypassInterval(*user);
    handOutLogon(passwordDriver());
    StderrCapture capture;
    EXPECT_EQ(report(tile, 0, 0).hr, S_OK);
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "Credential didn't use 2FA. Login timestamp will not be stored."));
    EXPECT_FALSE(nc::Interval::IsWithinValidMFABypassInterval(*user));
    EXPECT_FALSE(user->HasBiometricEnrolled());
}

constexpr char kDontAskAgain[] = "dont_ask_again_suggest_first_login";

// The bodies of the login results the identity server received.
std::vector<std::string> loginResults(const qvtestidp::TestIdentityServer& server)
{
    std::vector<std::string> bodies;
    for (const auto& record : server.requests())
        if (record.endpoint == qvtestidp::Endpoint::Authenticated)
            bodies.push_back(record.request.body);
    return bodies;
}

class ResultBookkeepingTest : public PasswordTileTest {
protected:
    // Alice's tile laid out for her second factor, her typed password on her user, and the
    // "don't ask again" choice of the attempt staged in memory.
    OpenPasswordTile& aliceAttempt(CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_LOGON)
    {
        user_ = aliceAskedForSecondFactor();
        OpenPasswordTile& tile = selectPasswordTile(user_, cpus);
        EXPECT_EQ(field(FieldId::SecondFactorMethods).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        user_->SetPassword(wide(u"typed-Pa55"));
        nc::getEnvironment().memoryPrefs->set("alice", kDontAskAgain, true);
        return tile;
    }
    // The attempt's second factor met and its logon handed out: the first Submit has the server
    // deliver a passcode, which goes with the second.
    void handOutLogonAfterThePasscode(OpenPasswordTile& tile)
    {
        const qvlogonui::SerializationAnswer answer =
            submitPasscode(*server_, passwordDriver(), tile);
        EXPECT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
        EXPECT_TRUE(answer.blockHandedOut);
        EXPECT_TRUE(tile.validated());
    }
    // On an unlock within the password bypass interval, alice's logon with the stored password
    // handed out after her passcode; then LogonUI selects the tile anew, whose new layout takes
    // the stored password again (field 12 hidden). The tile, with the held logon's result still
    // to come.
    OpenPasswordTile& storedPasswordLogonHeldAcrossANewSelection()
    {
        installWithProvider({{"version", "v2"}, {"password_bypass_interval", 30}});
        aliceLoggedOnWithPassword();
        user_ = aliceAskedForSecondFactor();
        OpenPasswordTile& tile = selectPasswordTile(user_, CPUS_UNLOCK_WORKSTATION);
        EXPECT_TRUE(tile.isStoredPasswordReused());
        handOutLogonAfterThePasscode(tile);
        EXPECT_EQ(passwordDriver().deselect(), S_OK);
        EXPECT_EQ(passwordDriver().select(), S_OK);
        EXPECT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
        EXPECT_TRUE(tile.isStoredPasswordReused()) << "the new layout took the stored password";
        return tile;
    }
    // Whether the staged choice reached alice's preferences (a flush writes what is still
    // staged, so nothing is written once it was dropped).
    static bool stagedChoiceWritten()
    {
        nc::getEnvironment().memoryPrefs->flush("alice");
        return nc::Preferences("alice").exists(kDontAskAgain);
    }
    static void setWindows81()
    {
        qvsim::OsVersionRecord record;
        record.majorVersion = 6;
        record.minorVersion = 3;
        record.buildNumber = 9600;
        qvsim::setOsVersionRecord(record);
    }

    std::shared_ptr<kestrov::User> user_;
};

// A success writes the staged choice, and the second-factor time stamp is stored while the MFA
// bypass interval is configured (the parameter, in minutes) and erased while it is 0.
class SuccessByMfaInterval : public ResultBookkeepingTest,
                             public ::testing::WithParamInterface<int> {};

TEST_P(SuccessByMfaInterval, WritesTheStagedChoiceAndKeepsTheMfaStampByTheSetting)
{
    const int interval = GetParam();
    installWithProvider({{"version", "v2"}, {"mfa_bypass_interval", interval}});
    nc::Preferences(flow::kAliceSid).set<long long>("last_tick_count", 1);
    OpenPasswordTile& tile = aliceAttempt();
    handOutLogonAfterThePasscode(tile);
    const std::size_t results = loginResults(*server_).size();

    EXPECT_EQ(report(tile, 0, 0).hr, S_OK);
    EXPECT_EQ(nc::Preferences("alice").get<int>(kDontAskAgain), 1);
    EXPECT_EQ(nc::Preferences(flow::kAliceSid).exists("last_tick_count"), interval != 0);
    if (interval != 0) {
        EXPECT_TRUE(nc::Interval::IsWithinValidMFABypassInterval(*user_));
    }
    const auto bodies = loginResults(*server_);
    ASSERT_EQ(bodies.size(), results + 1);
    EXPECT_NE(bodies.back().find("success"), std::string::npos) << bodies.back();
}

INSTANTIATE_TEST_SUITE_P(Minutes, SuccessByMfaInterval, ::testing::Values(30, 0));

// A success ends a grace period that has run out for good (final time stamp -1).
TEST_F(ResultBookkeepingTest, SuccessFinishesAGracePeriodThatHasRunOut)
{
    installWithProvider({{"grace_period", 5}, {"access_level", 0}});
    nc::Preferences().set<std::string>("grace_period_final_time_stamp", "1");
    nc::grace_period::detail::finalTimeStampCache.store(0);
    ASSERT_TRUE(nc::grace_period::needToFinishGracePeriod(false));
    OpenPasswordTile& tile = aliceAttempt();
    handOutLogonAfterThePasscode(tile);
    EXPECT_EQ(report(tile, 0, 0).hr, S_OK);
    EXPECT_EQ(nc::Preferences().get<std::string>("grace_period_final_time_stamp"), "-1");
}

// With passwordless logon on, the typed password of a user enrolled for biometric logon is kept
// even after a password-only answer.
TEST_F(ResultBookkeepingTest, PasswordlessLogonKeepsThePasswordOfAPasswordOnlySuccess)
{
    qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 1);
    qvsim::setBiometricEnrolment(flow::kAliceSid, WINBIO_TYPE_FINGERPRINT);
    installWithProvider({{"passwordless_enabled", true}});
    std::shared_ptr<kestrov::User> user = aliceWith(kPasswordOnly);
    OpenPasswordTile& tile = selectPasswordTile(user, CPUS_LOGON);
    user->SetPassword(wide(u"typed-Pa55"));
    handOutLogon(passwordDriver());
    EXPECT_EQ(report(tile, 0, 0).hr, S_OK);
    EXPECT_EQ(kestrov::ncryptutil::LoadUserBiometricSecret(flow::kAliceSid).view(), u"typed-Pa55");
}

// A success answers only the logon the tile handed out in its attempt: reported when it handed
// out nothing, or only the refused passcode's logon with its random password, it is the WARN line
// and nothing else: no last user, no stamp, no kept password, the staged choice not written, the
// grace period that has run out not ended, no result to the server; the tile keeps its layout.
// The parameter is the bypass interval configured (the two exclude each other).
class SuccessForNoLogonOfTheTile : public ResultBookkeepingTest,
                                   public ::testing::WithParamInterface<const char*> {};

TEST_P(SuccessForNoLogonOfTheTile, BooksNothing)
{
    struct Case {
        const char* name;
        bool refusedPasscodeHandedOut;
    };
    installWithProvider(
        {{"version", "v2"}, {"grace_period", 5}, {"access_level", 0}, {GetParam(), 30}});
    nc::Preferences().set<std::string>("grace_period_final_time_stamp", "1");
    nc::grace_period::detail::finalTimeStampCache.store(0);
    ASSERT_TRUE(nc::grace_period::needToFinishGracePeriod(false));
    for (const Case c : {Case{"nothing handed out", false},
                         Case{"the refused passcode's logon handed out", true}}) {
        SCOPED_TRACE(c.name);
        OpenPasswordTile& tile = aliceAttempt();
        if (c.refusedPasscodeHandedOut) {
            const auto answer = submitPasscode(*server_, passwordDriver(), tile, true);
            ASSERT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
            ASSERT_TRUE(answer.blockHandedOut) << "the random password's logon";
        }
        const std::size_t results = loginResults(*server_).size();
        const auto shown = field(FieldId::SecondFactorMethods).state;
        StderrCapture capture;
        const Reported reported = report(tile, 0, 0);
        EXPECT_EQ(reported.hr, S_OK);
        EXPECT_EQ(reported.text, "");
        const auto log = lines(capture);
        EXPECT_TRUE(has(log, "WARN",
                        "Unexpected logon result (ntsStatus=0x0) for a credential this tile did "
                        "not hand out, ignored"));
        EXPECT_FALSE(has(log, "INFO", "Login result: SUCCESS"));
        EXPECT_FALSE(nc::Preferences().exists("last_used_authenticated_user_sid"));
        EXPECT_FALSE(nc::Preferences(flow::kAliceSid).exists("last_tick_count"));
        EXPECT_FALSE(nc::Preferences(flow::kAliceSid).exists("last_password_login_tick"));
        EXPECT_THROW(kestrov::ncryptutil::LoadUserBiometricSecret(flow::kAliceSid), nc::Exception)
            << "a password kept";
        EXPECT_FALSE(nc::Preferences("alice").exists(kDontAskAgain));
        EXPECT_FALSE(nc::Preferences("alice").exists("last_used_authentication_method"));
        EXPECT_EQ(nc::Preferences().get<std::string>("grace_period_final_time_stamp"), "1");
        EXPECT_EQ(loginResults(*server_).size(), results) << "a result sent to the server";
        EXPECT_EQ(field(FieldId::SecondFactorMethods).state, shown) << "the layout is kept";
    }
}

INSTANTIATE_TEST_SUITE_P(Intervals, SuccessForNoLogonOfTheTile,
                         ::testing::Values("mfa_bypass_interval", "password_bypass_interval"));

// A wrong Windows password after the second factor: the tile starts over, the staged choice is
// dropped, and the server hears of an aborted attempt.
TEST_F(ResultBookkeepingTest, ALogonFailureRestartsTheTileAndReportsAnAbortedAttempt)
{
    installWithProvider({{"version", "v2"}});
    OpenPasswordTile& tile = aliceAttempt();
    handOutLogonAfterThePasscode(tile);
    const std::size_t results = loginResults(*server_).size();

    const Reported failed = report(tile, STATUS_LOGON_FAILURE, 0);
    EXPECT_EQ(firstLine(failed.text), "Sorry, something you entered was incorrect.");
    EXPECT_EQ(field(FieldId::SecondFactorMethods).state, CPFS_HIDDEN) << "the tile was reset";
    EXPECT_FALSE(stagedChoiceWritten());
    const auto bodies = loginResults(*server_);
    ASSERT_EQ(bodies.size(), results + 1);
    EXPECT_NE(bodies.back().find("aborted"), std::string::npos) << bodies.back();
}

// What LogonUI does on the tile between a GetSerialization and its ReportResult.
void typePassword(kestrov::Credential& tile, const std::u16string& text)
{
    EXPECT_EQ(tile.SetStringValue(toIndex(FieldId::Password),
                                  reinterpret_cast<LPCWSTR>(text.c_str())),
              S_OK);
}

// The password kept for biometric logon is the one the logon Windows accepted carried: another
// text typed into field 12 while the result was still to come is not kept. With passwordless
// logon on (the user enrolled) and with the password bypass interval alike.
class KeptPasswordOfTheAcceptedLogon : public ResultBookkeepingTest,
                                       public ::testing::WithParamInterface<const char*> {};

TEST_P(KeptPasswordOfTheAcceptedLogon, IsTheOneTheLogonCarried)
{
    qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 1);
    qvsim::setBiometricEnrolment(flow::kAliceSid, WINBIO_TYPE_FINGERPRINT);
    installWithProvider(nlohmann::json::parse(GetParam()));
    user_ = aliceAskedForSecondFactor();
    OpenPasswordTile& tile = selectPasswordTile(user_, CPUS_LOGON);
    typePassword(tile, u"typed-Pa55");
    handOutLogonAfterThePasscode(tile);
    typePassword(tile, u"Other-Passw0rd9");
    EXPECT_EQ(report(tile, 0, 0).hr, S_OK);
    EXPECT_EQ(kestrov::ncryptutil::LoadUserBiometricSecret(flow::kAliceSid).view(), u"typed-Pa55");
}

INSTANTIATE_TEST_SUITE_P(Settings, KeptPasswordOfTheAcceptedLogon,
                         ::testing::Values(R"({"passwordless_enabled": true})",
                                           R"({"password_bypass_interval": 30})"));

// Windows' answer to a logon that was handed out before LogonUI selected the tile anew speaks of
// that logon. A refusal of the stored password reused within the interval on an unlock ends the
// interval and drops the password, from the user and from storage (a finger would send it too),
// and the new attempt's screen, which took the stored password
// again, offers field 12 instead, with no text and nothing to the server; a success is booked for
// the account (the server hears it, the last user) while the new attempt's screen stays as it
// is. The parameter is the status Windows answers.
class ResultAfterANewSelection : public ResultBookkeepingTest,
                                 public ::testing::WithParamInterface<NTSTATUS> {};

TEST_P(ResultAfterANewSelection, SpeaksOfTheLogonItAnswers)
{
    const NTSTATUS status = GetParam();
    OpenPasswordTile& tile = storedPasswordLogonHeldAcrossANewSelection();
    if (HasFailure()) return;
    ASSERT_FALSE(passwordShown());
    const std::size_t results = loginResults(*server_).size();

    const Reported reported = report(tile, status, 0);
    EXPECT_EQ(reported.hr, S_OK);
    EXPECT_EQ(reported.text, "") << "a text on the new attempt";
    const auto bodies = loginResults(*server_);
    if (status != 0) {
        EXPECT_FALSE(nc::Interval::IsWithinPasswordBypassInterval(*user_));
        EXPECT_TRUE(user_->GetPassword().empty()) << "the refused password stays on the user";
        EXPECT_FALSE(storedPasswordKept()) << "the refused password stays in storage";
        EXPECT_FALSE(tile.isStoredPasswordReused());
        EXPECT_TRUE(passwordShown()) << "field 12 is not offered";
        EXPECT_EQ(bodies.size(), results) << "the server heard of the new attempt's end";
    } else {
        ASSERT_EQ(bodies.size(), results + 1);
        EXPECT_NE(bodies.back().find("success"), std::string::npos) << bodies.back();
        EXPECT_EQ(nc::Preferences().GetLastAuthenticatedUserSid(), flow::kAliceSid);
        EXPECT_FALSE(passwordShown()) << "the new attempt's screen was touched";
        EXPECT_TRUE(tile.isStoredPasswordReused());
        EXPECT_TRUE(storedPasswordKept());
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, ResultAfterANewSelection,
                         ::testing::Values(STATUS_LOGON_FAILURE, NTSTATUS{0}),
                         [](const ::testing::TestParamInfo<NTSTATUS>& info) {
                             return std::string(info.param == 0 ? "Accepted" : "Refused");
                         });

// The same refusal while the new selection's screen is still loading: the stored password and
// its interval go, but a loading screen has no field 12 to offer (its own layout will lay the
// first factor out, without the interval).
TEST_F(ResultBookkeepingTest, ARefusedStoredPasswordOffersNoFieldOnALoadingScreen)
{
    OpenPasswordTile& tile = storedPasswordLogonHeldAcrossANewSelection();
    if (HasFailure()) return;
    ASSERT_EQ(tile._showLoadingScreen(), S_OK);
    ASSERT_FALSE(passwordShown());

    const Reported reported = report(tile, STATUS_LOGON_FAILURE, 0);
    EXPECT_EQ(reported.hr, S_OK);
    EXPECT_EQ(reported.text, "");
    EXPECT_FALSE(nc::Interval::IsWithinPasswordBypassInterval(*user_));
    EXPECT_TRUE(user_->GetPassword().empty());
    EXPECT_FALSE(storedPasswordKept());
    EXPECT_FALSE(tile.isStoredPasswordReused());
    EXPECT_FALSE(passwordShown()) << "field 12 offered on a loading screen";
    EXPECT_FALSE(isShown(FieldId::Submit)) << "the loading screen was laid out over";
}

// On Windows 10 a required password change tells the server nothing, drops the staged choice and
// puts the focus into the empty old-password field.
TEST_F(ResultBookkeepingTest, PasswordChangeRequiredSendsNothingAndFocusesTheOldPassword)
{
    installWithProvider({{"version", "v2"}});
    OpenPasswordTile& tile = aliceAttempt();
    handOutLogonAfterThePasscode(tile);
    const std::size_t results = loginResults(*server_).size();

    EXPECT_EQ(report(tile, kPasswordMustChange, 0).hr, S_OK);
    EXPECT_EQ(focusedField(), static_cast<int>(toIndex(FieldId::Password)));
    EXPECT_EQ(field(FieldId::ConfirmPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_FALSE(stagedChoiceWritten());
    EXPECT_EQ(loginResults(*server_).size(), results);
}

// Before Windows 10 an expired password in an unlock sends the user to a logon (message 52, the
// tile restarted, no change-password state); in a logon the user first reads message 51.
TEST_F(ResultBookkeepingTest, BeforeWindows10AnExpiredPasswordIsChangedOnlyInALogon)
{
    struct Case {
        const char* name;
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        NTSTATUS status;
        std::string text;
        CREDENTIAL_PROVIDER_STATUS_ICON icon;
        bool state;
    };
    const Case cases[] = {
        {"unlock", CPUS_UNLOCK_WORKSTATION, kPasswordMustChange,
         "The password for this account has expired. To change the password, click OK, click "
         "Switch User, and then log on",
         CPSI_ERROR, false},
        {"logon", CPUS_LOGON, kPasswordMustChange,
         "The user's password must be changed before signing in.", CPSI_ERROR, true},
        {"logon, change required", CPUS_LOGON, kPasswordChangeRequired, "", CPSI_NONE, true},
    };
    setWindows81();
    installWithProvider();
    auto* owner = static_cast<kestrov::CredentialOwner*>(provider_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OpenPasswordTile& tile = aliceAttempt(c.cpus);
        handOutLogonAfterThePasscode(tile);
        StderrCapture capture;
        const Reported reported = report(tile, c.status, 0);
        EXPECT_EQ(reported.hr, S_OK);
        EXPECT_EQ(firstLine(reported.text), c.text);
        EXPECT_EQ(reported.icon, c.icon);
        EXPECT_EQ(owner->getChangePasswordUser() == user_, c.state);
        EXPECT_EQ(field(FieldId::NewPassword).state == CPFS_DISPLAY_IN_SELECTED_TILE, c.state);
        EXPECT_EQ(field(FieldId::SecondFactorMethods).state, CPFS_HIDDEN) << "the tile was reset";
        if (!c.state) {
            EXPECT_TRUE(has(lines(capture), "DEBUG",
                            "logon reported password change required but we are on an unlock "
                            "scenario,asking the user to change to a logon scenario"));
        }
        if (c.state) owner->leaveUserChangePasswordState();
    }
}

}  // namespace
}  // namespace qvtest::mfa
