// The multi-factor tile laid out for each action of its user's login-flow status, from the real
// resolution against the test identity server, as LogonUI receives it.
#include <gtest/gtest.h>

#include <string>

#include "environment/environment.h"
#include "runtime/exception.h"
#include "platform/sim/machine.h"
#include "runtime/messages.h"
#include "storage/preferences.h"
#include "tests/mfa/layout_screens.h"
#include "tools/testserver/answer.h"

namespace qvtest::mfa {
namespace {

using MfaLayout = MfaLayoutTest;

// The layout is judged from two sides: the raw sink calls made by the load, for their bracketing,
// and then the screen LogonUI is left with after all of them.
TEST_F(MfaLayout, SecondFactorShowsTheListsSubmitAndFocusInOneBatch)
{
    alice_.adaptiveAnswer = flow::adaptiveAnswer("2ndfactor");
    installWithProvider();
    makeTile(alice());
    selectAndLoad();

    // loadCalls drops the calls made from the test's own thread, so what advise and select send
    // directly cannot add to the count.
    const auto calls = loadCalls();
    const auto [count, inside] = brackets(calls);
    // brackets turns BeginFieldUpdates calls into batches with (begun + 1) / 2: two brackets give
    // 3 / 2 = 1, while a third one would give 4 / 2 = 2 and fail here.
    EXPECT_EQ(count, 1) << "the layout reaches LogonUI as one batch";
    EXPECT_TRUE(inside);

    EXPECT_EQ(text(FieldId::SelectSecondFactor), "Choose an Authentication Method:");
    EXPECT_TRUE(shown(FieldId::SelectSecondFactor));
    // Two phones of the same type make one entry in the method list; the phones themselves are
    // told apart in the device list, by their last four digits.
    EXPECT_EQ(view(FieldId::SecondFactorMethods).items,
              (std::vector<std::string>{"Passcode from SMS/text"}));
    EXPECT_EQ(view(FieldId::SecondFactorDevices).items,
              (std::vector<std::string>{"######4567", "######6543"}));
    EXPECT_TRUE(shown(FieldId::Submit));
    EXPECT_FALSE(shown(FieldId::Status)) << "the loading message is gone";
    // The counter rises only for layouts that end with something to submit: it is 1 here and for
    // password only, and 0 for reject, redirect and the change-password screen.
    EXPECT_EQ(tile().uiConfiguredCalls.load(), 1);
    EXPECT_FALSE(tile().isValidated());
    // focused() reads the last focus call in the log and gives -1 when there was none, so this
    // also fails if the load moved no focus.
    EXPECT_EQ(focused(), toIndex(FieldId::Submit));
}

TEST_F(MfaLayout, RejectShowsAccessDeniedWithRetryAndNothingElse)
{
    alice_.adaptiveAnswer = flow::adaptiveAnswer("stop");
    // A self-signed setting normally puts a notice on the tile. It is switched on here so that the
    // hidden TopWarning below shows that a reject leaves notices out, not that there was none to
    // show.
    installWithProvider({{"allow_self_signed", true}});
    makeTile(alice());
    // The capture starts before the load, because the check on the log lines further down covers
    // what the load writes.
    StderrCapture capture;
    selectAndLoad();

    EXPECT_EQ(text(FieldId::Status), kWarning + "Access is denied.");
    EXPECT_TRUE(shown(FieldId::Status));
    EXPECT_TRUE(shown(FieldId::Retry));
    EXPECT_FALSE(shown(FieldId::Submit));
    EXPECT_FALSE(shown(FieldId::TopWarning)) << "no notices";
    EXPECT_EQ(tile().uiConfiguredCalls.load(), 0);
    for (const LogLine& line : lines(capture))
        EXPECT_EQ(line.text.find("First factor completed"), std::string::npos) << "no focus rule";
    EXPECT_FALSE(tile().isValidated());
}

// Two tiles of the same user differ only in firstFactorComplete. Both are validated and show
// Submit; the flag decides nothing but the focus, which goes to Submit when it is true and to
// Password when it is false.
TEST_F(MfaLayout, PasswordOnlyValidatesAndFocusesByTheFirstFactor)
{
    alice_.adaptiveAnswer = flow::adaptiveAnswer("password");
    installWithProvider();
    makeTile(alice());
    makeTile(alice());
    // The flag has to be set between making the tile and selecting it, since the load that
    // selecting starts reads it to choose the focus.
    tile(1).firstFactorComplete = false;
    selectAndLoad(0);
    selectAndLoad(1);

    for (std::size_t index : {0u, 1u}) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(tile(index).isValidated());
        EXPECT_TRUE(shown(FieldId::Submit, index));
        EXPECT_FALSE(shown(FieldId::SecondFactorMethods, index));
        EXPECT_EQ(tile(index).uiConfiguredCalls.load(), 1);
    }
    EXPECT_EQ(focused(0), toIndex(FieldId::Submit));
    EXPECT_EQ(focused(1), toIndex(FieldId::Password));
}

TEST_F(MfaLayout, RedirectHidesThePasswordAndOffersTheForm)
{
    alice_.adaptiveAnswer = flow::adaptiveAnswer("redirect", "https://form.corp.example.com/step");
    installWithProvider();
    nc::getEnvironment().followIdpRedirects = true;
    makeTile(alice());
    selectAndLoad();

    // A redirect leaves the tile validated although it offers no Submit, whereas a reject leaves
    // it not validated. The two must not be told apart by the Submit field, which is hidden for
    // both.
    EXPECT_TRUE(tile().isValidated());
    EXPECT_EQ(text(FieldId::Status), kWarning + "Additional information required.");
    EXPECT_FALSE(shown(FieldId::Password));
    EXPECT_EQ(text(FieldId::RedirectLink), kLink + "Click here to proceed.");
    EXPECT_TRUE(shown(FieldId::RedirectLink));
    EXPECT_TRUE(shown(FieldId::Retry));
    EXPECT_FALSE(shown(FieldId::Submit));
    EXPECT_EQ(tile().uiConfiguredCalls.load(), 0);
}

}  // namespace
}  // namespace qvtest::mfa

namespace qvtest::mfa {
namespace {

using nc::LoginFlow::kAskForSecondFactor;
using nc::LoginFlow::kPasswordOnly;

// The dialog scenario changes two places: the prompt is in CredUIStatus, and the self-signed
// notice, which a logon tile shows in TopWarning, moves to BottomWarning.
TEST_F(MfaLayout, InTheCredentialDialogTheStatusLineAsksForTheMethod)
{
    installWithProvider({{"allow_self_signed", true}});
    makeTile(aliceWith(kAskForSecondFactor, {capability("s1", "+15551234567", "sms")}),
             CPUS_CREDUI);
    selectAndLoad();
    EXPECT_EQ(text(FieldId::CredUIStatus),
              "Please enter the admin password and select an authentication method. Then click "
              "'Yes' to continue.");
    // Alerts go below the fields in the dialog.
    EXPECT_EQ(text(FieldId::BottomWarning), kWarning + nc::i18n::getMessage(107));
    EXPECT_FALSE(shown(FieldId::TopWarning));
}

// The tile is advised but not selected, so no load resolves a status for the user. _configureUI is
// then called directly on the test's thread, where its exception can be caught.
TEST_F(MfaLayout, WithoutAStatusTheLayoutIsAFatalError)
{
    installWithProvider();
    makeTile(alice());
    ASSERT_EQ(driver().advise(), S_OK);
    try {
        tile()._configureUI(tile()._askLayoutInputs());
        // Reached only if _configureUI returns. ADD_FAILURE records the failure without throwing,
        // so the handler below is not entered and its checks cannot hide the missing exception.
        ADD_FAILURE() << "no exception";
    } catch (const nc::Exception& e) {
        EXPECT_EQ(e.getCode(), 1137);
        EXPECT_EQ(std::string(e.what()),
                  "FatalErrorException: User not initiated for the credential. Credential is on "
                  "invalid state.");
    }
}

// The user has a status with a method to offer and the self-signed notice is due, so a normal
// layout would show both. Their absence shows that the change-password state takes precedence over
// the status.
TEST_F(MfaLayout, InTheChangePasswordStateOnlyThatScreenIsApplied)
{
    installWithProvider({{"allow_self_signed", true}});
    std::shared_ptr<kestrov::User> user =
        aliceWith(kAskForSecondFactor, {capability("s1", "+15551234567", "sms")});
    makeTile(user);
    ASSERT_EQ(driver().advise(), S_OK);
    // The state must be entered before _configureUI runs, because the layout depends on it. It is
    // left again before the checks, which read the screen LogonUI has kept and not the provider's
    // state.
    static_cast<kestrov::CredentialOwner*>(provider_)->enterOnUserChangePasswordState(user);
    tile()._configureUI(tile()._askLayoutInputs());
    static_cast<kestrov::CredentialOwner*>(provider_)->leaveUserChangePasswordState();

    EXPECT_TRUE(shown(FieldId::NewPassword));
    EXPECT_TRUE(shown(FieldId::ConfirmPassword));
    EXPECT_FALSE(shown(FieldId::SecondFactorMethods));
    EXPECT_FALSE(shown(FieldId::TopWarning));
    EXPECT_EQ(tile().uiConfiguredCalls.load(), 0);
}

// Questions are placed from pair 3 downwards: with two, the first goes to pair 3 and the second to
// pair 2; with one, only pair 3 is used. The unused pairs stay hidden.
TEST_F(MfaLayout, SecurityQuestionsFillTheLastPairsFirst)
{
    installWithProvider();
    makeTile(aliceWith(kAskForSecondFactor, {capability("q1", "First pet?", "kbq"),
                                             capability("q2", "First car?", "kbq")}));
    makeTile(aliceWith(kAskForSecondFactor, {capability("q1", "First pet?", "kbq")}));
    selectAndLoad(0);
    selectAndLoad(1);

    EXPECT_EQ(text(FieldId::KbQuestion3, 0), "First pet?");
    EXPECT_EQ(text(FieldId::KbQuestion2, 0), "First car?");
    for (FieldId shownField : {FieldId::KbQuestion3, FieldId::KbAnswer3, FieldId::KbQuestion2,
                               FieldId::KbAnswer2})
        EXPECT_TRUE(shown(shownField, 0)) << toIndex(shownField);
    EXPECT_FALSE(shown(FieldId::KbQuestion1, 0));
    EXPECT_FALSE(shown(FieldId::SecondFactorDevices, 0));
    // Submit sits beside the answer of the first question, while the focus starts in the answer of
    // the second.
    EXPECT_EQ(view(FieldId::Submit, 0).submitAdjacentTo, toIndex(FieldId::KbAnswer3));
    EXPECT_EQ(focused(0), toIndex(FieldId::KbAnswer2));

    EXPECT_TRUE(shown(FieldId::KbQuestion3, 1));
    EXPECT_TRUE(shown(FieldId::KbAnswer3, 1));
    EXPECT_FALSE(shown(FieldId::KbQuestion2, 1));
    EXPECT_FALSE(shown(FieldId::KbAnswer2, 1));
    // The rule names the second answer although only one question is asked.
    EXPECT_EQ(focused(1), toIndex(FieldId::KbAnswer2));

    DWORD adjacent = 0;
    // The direct query names UsernameEdit, not the KbAnswer3 that the load gave LogonUI for the
    // same button. A field other than Submit, or a null out pointer, is turned down with
    // E_INVALIDARG.
    EXPECT_EQ(tile().GetSubmitButtonValue(toIndex(FieldId::Submit), &adjacent), S_OK);
    EXPECT_EQ(adjacent, toIndex(FieldId::UsernameEdit));
    EXPECT_EQ(tile().GetSubmitButtonValue(toIndex(FieldId::Otp), &adjacent), E_INVALIDARG);
    EXPECT_EQ(tile().GetSubmitButtonValue(toIndex(FieldId::Submit), nullptr), E_INVALIDARG);
}

// Methods with something to type focus their input field, and those without one focus Submit. An
// incomplete first factor overrides both: the last row repeats the first one's oath/totp method
// and still expects Password.
TEST_F(MfaLayout, FocusFollowsTheSelectedMethod)
{
    struct Case {
        const char* type;
        const char* tokenType;
        bool firstFactorComplete;
        FieldId focus;
    };
    const Case cases[] = {
        {"oath", "totp", true, FieldId::Otp},        {"yubikey", "", true, FieldId::Otp},
        {"pin", "", true, FieldId::Otp},             {"kbq", "", true, FieldId::KbAnswer2},
        {"sms", "", true, FieldId::Submit},          {"push_accept", "", true, FieldId::Submit},
        {"email", "", true, FieldId::Submit},        {"oath", "totp", false, FieldId::Password},
    };
    installWithProvider();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        makeTile(aliceWith(kAskForSecondFactor,
                           {capability("c1", "x@corp.example", cases[i].type, cases[i].tokenType)}));
        // Set before the second loop selects the tile, because the focus is chosen during the
        // load.
        tile(i).firstFactorComplete = cases[i].firstFactorComplete;
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::string(cases[i].type) + (cases[i].firstFactorComplete ? "" : " incomplete"));
        // The log length before selecting is the starting point for loadCalls, so that the hide
        // and show looked for below come from this load alone.
        const std::size_t before = driver(i).log().records().size();
        selectAndLoad(i);
        EXPECT_EQ(focused(i), static_cast<int>(toIndex(cases[i].focus)));
        // The focused field is hidden and shown again so that LogonUI moves the caret there.
        const auto calls = sinkCalls(loadCalls(before, i));
        const std::string id = std::to_string(toIndex(cases[i].focus));
        const auto hide = std::find(calls.begin(), calls.end(),
                                    "SetFieldState(" + id + ", CPFS_HIDDEN)");
        ASSERT_NE(hide, calls.end());
        // The search starts at the hide and not at the beginning, so a show that came before it
        // does not count. Order matters: showing first and hiding last would leave the field
        // invisible.
        EXPECT_NE(std::find(hide, calls.end(),
                            "SetFieldState(" + id + ", CPFS_DISPLAY_IN_SELECTED_TILE)"),
                  calls.end());
    }
}

// ---- Common fields ------------------------------------------------------------------------------

TEST_F(MfaLayout, SelfSignedAndFirstLoginNoticesGoToTheTopWarning)
{
    // Two notices are due at once, one from this setting and one from the pending seed caching
    // passed as the last argument of aliceWith. They share a single field, hence the searches for
    // parts of its text instead of a comparison with the whole.
    installWithProvider({{"allow_self_signed", true}});
    makeTile(aliceWith(kPasswordOnly, {}, nc::LoginFlow::kUserBypass, true));
    selectAndLoad();
    const std::string top = text(FieldId::TopWarning);
    EXPECT_NE(top.find(kWarning + nc::i18n::getMessage(107)), std::string::npos) << top;
    EXPECT_NE(top.find(kLightBulb +
                       "Please login for the first time to enable additonal authentication "
                       "factors"),
              std::string::npos)
        << top;
    EXPECT_TRUE(shown(FieldId::TopWarning));
    EXPECT_FALSE(shown(FieldId::Command)) << "no password-reset address configured";
}

// The address alone switches the Command field on: the same password-only status without it leaves
// the field hidden, as the test before this one checks.
TEST_F(MfaLayout, ThePasswordResetLinkFollowsTheConfiguredAddress)
{
    installWithProvider({{"idm_sspr_url", "https://reset.corp.example.com/"}});
    makeTile(aliceWith(kPasswordOnly, {}, nc::LoginFlow::kUserBypass));
    selectAndLoad();
    EXPECT_TRUE(shown(FieldId::Command));
    EXPECT_EQ(text(FieldId::Command), kLink + "Click to update your password");
}

// Only the probe fails. The user already holds a valid status, so the resolver has no need of the
// server and the second-factor layout is still reached, now with the offline warning.
TEST_F(MfaLayout, OfflineSecondFactorWarnsAndOffersRetry)
{
    installWithProvider();
    qvtestserver::Answer failing;
    failing.status = 500;
    // The failing answer has to be in place before the tile is selected, since the load is what
    // probes the server.
    server_->setEndpointAnswer(qvtestidp::Endpoint::Probe, failing);
    makeTile(aliceWith(kAskForSecondFactor, {capability("s1", "+15551234567", "sms")}));
    selectAndLoad();
    EXPECT_EQ(text(FieldId::BottomWarning), kWarning + "No online server available");
    EXPECT_TRUE(shown(FieldId::BottomWarning));
    EXPECT_TRUE(shown(FieldId::Retry));
    EXPECT_EQ(text(FieldId::Retry), kRetryArrow + "Try again...");
}

// Same failing probe as in the test above, but the option removes Retry only; the user is still
// told that no server is online.
TEST_F(MfaLayout, OfflineRetryStaysHiddenWhenConfiguredSo)
{
    installWithProvider({{"hide_retry_option", true}});
    qvtestserver::Answer failing;
    failing.status = 500;
    server_->setEndpointAnswer(qvtestidp::Endpoint::Probe, failing);
    makeTile(aliceWith(kAskForSecondFactor, {capability("s1", "+15551234567", "sms")}));
    selectAndLoad();
    EXPECT_TRUE(shown(FieldId::BottomWarning));
    EXPECT_FALSE(shown(FieldId::Retry));
}

TEST_F(MfaLayout, OnlineSecondFactorHidesRetry)
{
    installWithProvider();
    makeTile(aliceWith(kAskForSecondFactor, {capability("s1", "+15551234567", "sms")}));
    selectAndLoad();
    EXPECT_FALSE(shown(FieldId::BottomWarning));
    EXPECT_FALSE(shown(FieldId::Retry));
    // Without this check, a layout that skipped the probe would pass as well, since it too would
    // show neither the warning nor Retry.
    EXPECT_GE(server_->headCount(), 1u) << "the online check was asked";
}

}  // namespace
}  // namespace qvtest::mfa

namespace qvtest::mfa {
namespace {

// ---- Password expiry ----------------------------------------------------------------------------

constexpr std::int64_t kNow = 1765000000;  // seconds since 1970
// The simulated clock counts in units of 100 nanoseconds, 10,000,000 to the second, while expiry
// times are kept in seconds.
constexpr std::int64_t kTicksPerSecond = 10000000;

// Fixes the clock at kNow, so that the time left is the difference between a chosen expiry and a
// known instant, and the expected texts do not depend on when the test runs.
class MfaPasswordExpiry : public MfaLayoutTest {
protected:
    void SetUp() override
    {
        MfaLayoutTest::SetUp();
        qvsim::setSystemTime(kNow * kTicksPerSecond);
    }
    // CORP\alice, whose password expires at `expiry` (kept where the user model reads it), holding
    // a password-only status.
    std::shared_ptr<kestrov::User> aliceExpiringAt(std::int64_t expiry)
    {
        // There is one stored expiry for alice, which each call overwrites. A test with several
        // expiries must therefore load one tile before it calls this for the next.
        nc::Preferences("alice").set<long long>("user_password_expiry_time_computed", expiry);
        std::shared_ptr<kestrov::User> user = alice();
        user->setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(
            kPasswordOnly, {}, "", nc::LoginFlow::kUserBypass, 10, false));
        return user;
    }
};

// The alert setting is a strict limit: with 5 days configured, 4 days left shows the notice and 5
// days left does not.
TEST_F(MfaPasswordExpiry, TheNoticeTellsTheTimeLeftBelowTheAlertDays)
{
    struct Case {
        int days, hours, minutes;
        const char* text;
        bool shown;
    };
    // The format shrinks with the time left: days with hours and minutes, then hours and minutes,
    // then minutes alone. One day is written in the singular.
    const Case cases[] = {
        {2, 3, 5, "2 days 03:05 hours", true}, {1, 0, 0, "1 day 00:00 hours", true},
        {0, 5, 7, "05:07 hours", true},        {0, 0, 42, "42 minutes", true},
        {4, 0, 0, "4 days 00:00 hours", true}, {5, 0, 0, "5 days 00:00 hours", false},
    };
    installWithProvider({{"password_expiration_alert", 5}});
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.text);
        // The extra 30 seconds put the expiry inside a minute and are dropped from the text: 2
        // days 03:05 is 172800 + 10800 + 300 + 30 = 183930 seconds and still reads 03:05.
        makeTile(aliceExpiringAt(kNow + c.days * 86400 + c.hours * 3600 + c.minutes * 60 + 30));
        StderrCapture capture;
        selectAndLoad(i);
        // The log line is expected in every case, including the five-day one whose notice stays
        // hidden: the limit of days governs the tile and not the log.
        EXPECT_TRUE(has(lines(capture), "WARN",
                        std::string("Password for alice@corp.example.com will expire on ") +
                            c.text));
        EXPECT_EQ(shown(FieldId::PasswordExpiryWarning, i), c.shown);
        if (c.shown) {
            EXPECT_EQ(text(FieldId::PasswordExpiryWarning, i),
                      kLightBulb + "Your password will expire in " + c.text);
        }
    }
}

TEST_F(MfaPasswordExpiry, NoExpiryOrAPastOneShowsAndLogsNothing)
{
    installWithProvider({{"password_expiration_alert", 5}});
    // One expiry lies an hour in the past and the other is 0, which stands for none. The alert is
    // on, so the silence comes from the expiry itself.
    const std::int64_t expiries[] = {kNow - 3600, 0};
    for (std::size_t i = 0; i < std::size(expiries); ++i) {
        SCOPED_TRACE(expiries[i]);
        makeTile(aliceExpiringAt(expiries[i]));
        StderrCapture capture;
        selectAndLoad(i);
        for (const LogLine& line : lines(capture))
            EXPECT_EQ(line.text.find("will expire on"), std::string::npos) << line.text;
        EXPECT_FALSE(shown(FieldId::PasswordExpiryWarning, i));
    }
}

// One day left would be shown and logged with the alert at 5. A setting of 0 silences the log as
// well, unlike an expiry that is merely beyond the limit.
TEST_F(MfaPasswordExpiry, WithTheAlertOffNothingIsShown)
{
    installWithProvider({{"password_expiration_alert", 0}});
    makeTile(aliceExpiringAt(kNow + 86400));
    StderrCapture capture;
    selectAndLoad();
    for (const LogLine& line : lines(capture))
        EXPECT_EQ(line.text.find("will expire on"), std::string::npos) << line.text;
    EXPECT_FALSE(shown(FieldId::PasswordExpiryWarning));
}

}  // namespace
}  // namespace qvtest::mfa
