// The notices of the multi-factor tile that depend on policy kept outside it: the suggestion to
// log in once with a second factor and its "Try now" cycle, the grace period's password-only
// logons and its link, and an installation that has not reached the identity server yet.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "grace_period/final_time_stamp_cache.h"
#include "loginflow/flow/background_work.h"
#include "platform/sim/machine.h"
#include "runtime/messages.h"
#include "storage/capabilities_table.h"
#include "storage/data_store.h"
#include "storage/oath_table.h"
#include "storage/preferences.h"
#include "tests/mfa/layout_screens.h"
#include "tools/logonui/user_array.h"
#include "tools/testserver/answer.h"

namespace qvtest::mfa {
namespace {

using nc::LoginFlow::kAdaptive;
using nc::LoginFlow::kAskForSecondFactor;
using nc::LoginFlow::kPasswordOnly;
using State = kestrov::MFACredential::SuggestFirstLoginState;

// A second factor for aliceWith, which gives a user a ready login-flow status. Tests that pass it
// decide the layout's input themselves instead of leaving it to the resolver.
const nc::Capability kPhone = capability("s1", "+15551234567", "sms");

// The suggestion is first judged when the tile is created and judged again when its layout loads.
// Tests therefore set the conditions under test before makeTile, and read state() either directly
// after it or after selectAndLoad.
class MfaNotices : public MfaLayoutTest {
protected:
    void TearDown() override
    {
        // The cache is process-wide and would outlive the fixture. Zero stands for nothing cached,
        // so the end of the grace period is read from the preferences again.
        nc::grace_period::detail::finalTimeStampCache.store(0);
        MfaLayoutTest::TearDown();
    }

    // A provider holding LogonUI's user array, with suggest_first_login on.
    void installSuggesting(const nlohmann::json& keys = nlohmann::json::object())
    {
        nlohmann::json document = {{"suggest_first_login", true}, {"adaptive_enabled", true}};
        // The caller's keys are merged last and so win over the two defaults:
        // {"suggest_first_login", false} turns the feature off while adaptive_enabled stays true.
        document.update(keys);
        installWithProvider(document);
        // An array without users is enough, because the suggestion asks for the array and not for
        // an entry in it. It has to reach the provider before makeTile, as the new tile already
        // decides on its suggestion.
        users_ = std::make_unique<qvlogonui::UserArray>(usersLog_, std::vector<qvlogonui::LogonUser>{});
        ASSERT_EQ(provider_->SetUserArray(users_.get()), S_OK);
    }

    // An empty result means that the tile makes no suggestion. Otherwise the number inside tells
    // the stage the tests follow: 0 on a fresh tile, 3 while password-only offers "Try now", 1
    // once the second factor is in use, and 4 when the try found no methods.
    std::optional<State> state(std::size_t index = 0)
    {
        return tile(index).getSuggestFirstLoginState();
    }

    // Presses "Try now" and waits for the reload's layout.
    void tryNow(std::size_t index = 0)
    {
        // Calls the handler directly, so a press also works in stages where the button is hidden.
        // The ASSERT below leaves only this helper on failure; the calling test runs on.
        tile(index)._handleSuggestFirstLoginBtnAction();
        ASSERT_TRUE(loadFinished(index));
    }

    // LogonUI's array outlives the provider, which the fixture releases in TearDown.
    qvlogonui::CallLog usersLog_;
    // Declared after the log it was constructed with, so it is destroyed first.
    std::unique_ptr<qvlogonui::UserArray> users_;
};

// ---- Suggest first login ------------------------------------------------------------------------

TEST_F(MfaNotices, TheSuggestionAppliesOnlyWhenEveryConditionHolds)
{
    // Every makeTile appends a tile, so state(n) reads the one made by the n-th call, counted from
    // 0. The first tile is the control that gets a suggestion; the later ones each break one
    // condition.
    alice_.factors = {flow::oathFactor("o1")};
    installSuggesting();
    makeTile(alice());
    EXPECT_TRUE(state().has_value()) << "all conditions hold";
    EXPECT_EQ(state()->state, 0);

    // A cached seed for the user.
    {
        // The capability ties factor o1 to alice and the OATH row holds its seed. The block
        // destroys the store before the next tile looks for seeds.
        nc::DataStore store;
        nc::CapabilitiesTable(store, "alice").SetCapability(capability("o1", "App", "oath", "totp"));
        nc::OATHTable(store, "o1").SetOATHSettings(
            nc::OATHSettings("JBSWY3DPEHPK3PXP", 30, 0, 6, "o1", "totp"));
    }
    makeTile(alice());
    EXPECT_FALSE(state(1).has_value()) << "a cached seed";
    {
        nc::DataStore store;
        // All the tiles that follow expect no suggestion, so a seed, preference or grant left
        // behind would let a later check pass for the wrong reason. That is why each step takes
        // its condition back before the next one.
        nc::OATHTable(store, std::string()).DeleteAll();
    }

    makeTile(nullptr);
    EXPECT_FALSE(state(2).has_value()) << "no user";

    nc::Preferences("alice").set<int>("dont_ask_again_suggest_first_login", 1);
    makeTile(alice());
    EXPECT_FALSE(state(3).has_value()) << "don't ask again";
    nc::Preferences("alice").remove("dont_ask_again_suggest_first_login");

    nc::getEnvironment().gracePeriodPasswordOnly = true;
    makeTile(alice());
    EXPECT_FALSE(state(4).has_value()) << "the grace period grants the password alone";
    nc::getEnvironment().gracePeriodPasswordOnly = false;

    std::shared_ptr<kestrov::User> user = alice();
    // The state is entered for the same user object that the tile receives, and it must be in
    // force before makeTile, where the suggestion is decided.
    static_cast<kestrov::CredentialOwner*>(provider_)->enterOnUserChangePasswordState(user);
    makeTile(user);
    EXPECT_FALSE(state(5).has_value()) << "the change-password state";
    static_cast<kestrov::CredentialOwner*>(provider_)->leaveUserChangePasswordState();
}

// The feature is on in the configuration, but SetUserArray is never called on this provider.
TEST_F(MfaNotices, WithoutLogonUIsUserArrayThereIsNoSuggestion)
{
    installWithProvider({{"suggest_first_login", true}});
    makeTile(alice());
    EXPECT_FALSE(state().has_value());
}

TEST_F(MfaNotices, WithSuggestFirstLoginOffThereIsNoSuggestion)
{
    installSuggesting({{"suggest_first_login", false}});
    makeTile(alice());
    EXPECT_FALSE(state().has_value());
}

// A store that cannot be read must not cost the user the tile: makeTile still expects S_OK, and
// only the suggestion is given up, with an ERROR line.
TEST_F(MfaNotices, AnUnreadableDataStoreSwitchesTheSuggestionOff)
{
    installSuggesting();
    {
        const nc::DataStore store;  // created, then spoilt
    }
    const std::string path = appFile(".qvdata");
    ASSERT_TRUE(std::filesystem::exists(path));
    // The temporary stream closes at the end of this statement, so the spoilt content is on disk
    // before the tile opens the store.
    std::ofstream(path, std::ios::trunc) << "not a database, not a database, not a database";
    // The capture starts before makeTile because the store is checked, and the error logged, while
    // the tile is created.
    StderrCapture capture;
    makeTile(alice());
    EXPECT_FALSE(state().has_value());
    EXPECT_TRUE(has(lines(capture), "ERROR",
                    "Unable to check DataStore to find user seeds and initialize 'suggest first "
                    "login' feature"));
}

// Follows the state from 3 to 1 and back to 3. Both directions use the same button, and "Don't ask
// again" is offered only on the password-only side.
TEST_F(MfaNotices, TryNowCyclesBetweenPasswordOnlyAndTheSecondFactor)
{
    alice_.factors = {flow::oathFactor("o1")};
    // alice() carries no status, so the resolver asks the server. This answer gives password-only,
    // while the factor above is what the try can then switch to.
    alice_.adaptiveAnswer = flow::adaptiveAnswer("password");
    installSuggesting();
    makeTile(alice());
    selectAndLoad();

    ASSERT_TRUE(state());
    EXPECT_EQ(state()->state, 3);
    EXPECT_EQ(text(FieldId::SuggestFirstLoginMessage), kLightBulb + nc::i18n::getMessage(156));
    EXPECT_TRUE(shown(FieldId::SuggestFirstLoginMessage));
    EXPECT_EQ(text(FieldId::SuggestFirstLoginButton), "Try now");
    EXPECT_TRUE(shown(FieldId::SuggestFirstLoginButton));
    EXPECT_TRUE(shown(FieldId::SuggestFirstLoginDontAskAgain));
    EXPECT_EQ(text(FieldId::SuggestFirstLoginDontAskAgain), "Don't ask again.");
    EXPECT_EQ(view(FieldId::SuggestFirstLoginDontAskAgain).checked, false);

    tryNow();
    ASSERT_TRUE(state());
    EXPECT_EQ(state()->state, 1);
    // The press has been fully dealt with once the reload's layout is drawn, so nothing is left
    // pending.
    EXPECT_FALSE(state()->pending);
    EXPECT_EQ(tile()._have2FA(), true);
    EXPECT_EQ(text(FieldId::SuggestFirstLoginMessage),
              kLightBulb + "You can use password-only instead.");
    EXPECT_TRUE(shown(FieldId::SuggestFirstLoginButton));
    EXPECT_FALSE(shown(FieldId::SuggestFirstLoginDontAskAgain));

    tryNow();
    ASSERT_TRUE(state());
    EXPECT_EQ(state()->state, 3);
    EXPECT_TRUE(shown(FieldId::SuggestFirstLoginDontAskAgain));

    ASSERT_EQ(driver().setCheckboxValue(toIndex(FieldId::SuggestFirstLoginDontAskAgain), TRUE),
              S_OK);
    EXPECT_TRUE(state()->dontAskAgain);
}

// Walks the failing path: 3, then 4 with a warning and no button, then no state at all. From there
// a press is only logged.
TEST_F(MfaNotices, TryNowWithoutAnOathFactorEndsInNoMethodsAndThenOff)
{
    alice_.adaptiveAnswer = flow::adaptiveAnswer("password");
    installSuggesting();
    makeTile(alice());
    selectAndLoad();
    ASSERT_TRUE(state());
    EXPECT_EQ(state()->state, 3);

    tryNow();
    ASSERT_TRUE(state());
    EXPECT_EQ(state()->state, 4);
    EXPECT_EQ(text(FieldId::SuggestFirstLoginMessage), kWarning + nc::i18n::getMessage(159));
    EXPECT_FALSE(shown(FieldId::SuggestFirstLoginButton));
    EXPECT_FALSE(shown(FieldId::SuggestFirstLoginDontAskAgain));

    // The button is hidden in state 4, so this press is one the screen does not offer. The tile
    // answers it by dropping the suggestion for good instead of trying again.
    StderrCapture capture;
    tryNow();
    EXPECT_FALSE(state().has_value());
    EXPECT_TRUE(has(lines(capture), "ERROR",
                    "Suggest first login feature on invalid situation, internal error"));

    // Cleared so that only the lines of the next press count. The handler is called without tryNow
    // because no load is expected to follow.
    capture.clear();
    tile()._handleSuggestFirstLoginBtnAction();
    EXPECT_TRUE(has(lines(capture), "ERROR",
                    "Internal error, invalid scenario on 'suggest first login' feature button"));
    EXPECT_FALSE(tile().hasPendingBackgroundTask()) << "no reload";
    // "Try now" resolved anew; the checks of that resolution outlive its decision and hold what
    // they allocated until they end, which the end of the test counts.
    EXPECT_TRUE(eventually([] { return nc::LoginFlow::runningBackgroundWork() == 0; }));
}

TEST_F(MfaNotices, StatusesThatDoNotQualifyDropTheSuggestion)
{
    installSuggesting();
    makeTile(aliceWith(kAskForSecondFactor, {kPhone}));
    makeTile(aliceWith(kPasswordOnly, {}, nc::LoginFlow::kUserBypass));
    makeTile(aliceWith(nc::LoginFlow::kReject, {}, kAdaptive));
    // All three still have a suggestion here: creation does not look at the login-flow status,
    // only the layout does. Without this check the later empty states could come from creation.
    ASSERT_TRUE(state(0) && state(1) && state(2));
    StderrCapture capture;
    selectAndLoad(0);
    selectAndLoad(1);
    selectAndLoad(2);
    EXPECT_FALSE(state(0).has_value());
    EXPECT_FALSE(state(1).has_value());
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "No need to enable 'suggest first login' feature for users with 2FA"));
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "No need to enable 'suggest first login' feature for users bypassed for other "
                    "method rather than Adaptive"));
    // A rejection draws no notice: the state is still the fresh one.
    EXPECT_EQ(state(2)->state, 0);
    EXPECT_FALSE(shown(FieldId::SuggestFirstLoginMessage, 2));
}

// ---- Installed without identity server ----------------------------------------------------------

TEST_F(MfaNotices, InstalledWithoutServerAndOfflineSaysSo)
{
    installWithProvider();
    nc::Preferences().set<int>("installed_without_idp", 1);
    qvtestserver::Answer failing;
    // The probe fails before the tile loads, so the layout finds the server offline and the
    // preference still holds.
    failing.status = 500;
    server_->setEndpointAnswer(qvtestidp::Endpoint::Probe, failing);
    makeTile(aliceWith(kPasswordOnly, {}, nc::LoginFlow::kUserBypass));
    selectAndLoad();
    EXPECT_EQ(text(FieldId::InstalledWithoutIdp), kWarning + nc::i18n::getMessage(46));
    EXPECT_TRUE(shown(FieldId::InstalledWithoutIdp));
}

// The probe is left to answer normally. The first layout that finds the server online removes the
// preference, so the notice does not come back at a later logon.
TEST_F(MfaNotices, InstalledWithoutServerAndOnlineEndsThatState)
{
    installWithProvider();
    nc::Preferences().set<int>("installed_without_idp", 1);
    makeTile(aliceWith(kPasswordOnly, {}, nc::LoginFlow::kUserBypass));
    StderrCapture capture;
    selectAndLoad();
    EXPECT_TRUE(has(lines(capture), "INFO", "First idp connection established."));
    EXPECT_FALSE(nc::Preferences().exists("installed_without_idp"));
    EXPECT_FALSE(shown(FieldId::InstalledWithoutIdp));
}

// ---- Grace period -------------------------------------------------------------------------------

class MfaGracePeriod : public MfaNotices {
protected:
    void installGracePeriod()
    {
        // The machine's clock stands still from here on, so the time left reads the same
        // whenever the layout draws it.
        const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
        // Whole seconds times 10,000,000 give the 100-nanosecond units the simulated clock takes.
        // With a running clock, a single second would leave less than the five full days that
        // leftText expects.
        qvsim::setSystemTime(std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count() *
                             10000000);
        installWithProvider({{"grace_period", 5}, {"access_level", 0}});
        // Set by hand in place of the policy decision that grants it. It comes after the install
        // because the environment is built once per process, from the configuration installed by
        // then.
        nc::getEnvironment().gracePeriodPasswordOnly = true;
    }
    void offline()
    {
        qvtestserver::Answer failing;
        failing.status = 500;
        server_->setEndpointAnswer(qvtestidp::Endpoint::Probe, failing);
    }
    // Follows from "grace_period" 5 and the stopped clock: no time passes between the install and
    // the layout, so exactly 5 days and 00:00 hours are left.
    static const std::string& leftText()
    {
        static const std::string text = "You can log in with password-only for 5 days 00:00 hours.";
        return text;
    }
};

// The plain case: the time left on top, the link to the second factor below it, and nothing at the
// bottom.
TEST_F(MfaGracePeriod, ActiveOnlinePasswordOnlyOffersTheSecondFactor)
{
    installGracePeriod();
    makeTile(aliceWith(kPasswordOnly, {}, nc::LoginFlow::kGracePeriod));
    selectAndLoad();
    EXPECT_EQ(text(FieldId::GracePeriodTop), kClock + leftText());
    EXPECT_EQ(text(FieldId::GracePeriodCommand),
              kLightBulb + "Switch to second-factor authentication");
    EXPECT_TRUE(shown(FieldId::GracePeriodCommand));
    EXPECT_FALSE(shown(FieldId::GracePeriodBottom));
}

// With a second factor asked for and the skip not set, there is nothing to switch to, so the link
// stays hidden.
TEST_F(MfaGracePeriod, ActiveOfflineSecondFactorOnlyTellsTheTimeLeft)
{
    installGracePeriod();
    offline();
    makeTile(aliceWith(kAskForSecondFactor, {kPhone}));
    selectAndLoad();
    EXPECT_EQ(text(FieldId::GracePeriodTop), kClock + leftText());
    EXPECT_FALSE(shown(FieldId::GracePeriodCommand));
    EXPECT_FALSE(shown(FieldId::GracePeriodBottom));
}

TEST_F(MfaGracePeriod, SkippedWithASecondFactorOffersThePasswordBack)
{
    installGracePeriod();
    // The skip records that the user chose the second factor over the grace period. The top line
    // then states what is required, the link leads back, and the time left moves to the bottom.
    nc::getEnvironment().skipGraceValidation = true;
    makeTile(aliceWith(kAskForSecondFactor, {kPhone}));
    selectAndLoad();
    EXPECT_EQ(text(FieldId::GracePeriodTop),
              kLightBulb + "You must enter a password and second factor to log in.");
    EXPECT_EQ(text(FieldId::GracePeriodCommand),
              kLightBulb + "Switch to password-only authentication");
    EXPECT_EQ(text(FieldId::GracePeriodBottom), kClock + leftText());
}

TEST_F(MfaGracePeriod, NoLongerActiveWarnsOfTheLastPasswordOnlyLogon)
{
    installGracePeriod();
    // A time stamp of 1 lies far in the past. The cache has to be emptied as well, or an end
    // already cached could hide the new preference. The grant stays true, which is why one last
    // password-only logon is announced.
    nc::Preferences().set<std::string>("grace_period_final_time_stamp", "1");
    nc::grace_period::detail::finalTimeStampCache.store(0);
    makeTile(aliceWith(kPasswordOnly, {}, nc::LoginFlow::kGracePeriod));
    selectAndLoad();
    EXPECT_EQ(text(FieldId::GracePeriodTop),
              kWarning + "This is your last login attempt with password-only.");
    // The link acts only while the period runs: it is not offered any more.
    EXPECT_FALSE(shown(FieldId::GracePeriodCommand));
}

// The user chose the second factor, yet the status is still password-only, so there is no method
// to offer. The link becomes a retry and the bottom line gives the reason.
TEST_F(MfaGracePeriod, PasswordOnlyWhileSkippedHasNoMethodsAndClearsTheSkip)
{
    installGracePeriod();
    nc::getEnvironment().skipGraceValidation = true;
    makeTile(aliceWith(kPasswordOnly, {}, nc::LoginFlow::kGracePeriod));
    selectAndLoad();
    EXPECT_EQ(text(FieldId::GracePeriodTop), kClock + leftText());
    EXPECT_EQ(text(FieldId::GracePeriodCommand), kRetryArrow + "Try again...");
    EXPECT_EQ(text(FieldId::GracePeriodBottom), kWarning + nc::i18n::getMessage(59));
    // The link inverts the skip, so it has to be false again for "Try again..." to turn it on.
    // Left at true, the next press would switch back to password-only instead of retrying.
    EXPECT_FALSE(nc::getEnvironment().skipGraceValidation.load());
    // A direct call succeeds even with the skip already cleared: the status decides, not the skip.
    // With a second factor the same call is refused.
    EXPECT_EQ(tile()._toggleGracePeriodErrorNo2FA(nc::getEnvironment().authenticator->IsOnline()), S_OK) << "still password-only";
}

// The skip is not set here; being offline is enough to replace the switch link with a retry. The
// bottom line names the server, not the lack of methods.
TEST_F(MfaGracePeriod, PasswordOnlyOfflineNamesTheMissingServer)
{
    installGracePeriod();
    offline();
    makeTile(aliceWith(kPasswordOnly, {}, nc::LoginFlow::kGracePeriod));
    selectAndLoad();
    EXPECT_EQ(text(FieldId::GracePeriodBottom), kWarning + "No online server available");
    EXPECT_EQ(text(FieldId::GracePeriodCommand), kRetryArrow + "Try again...");
}

// Both notices apply while offline. The installation's notice already explains the missing server,
// so the retry link and the bottom line are left out.
TEST_F(MfaGracePeriod, BesideTheInstalledWithoutServerNoticeOnlyTheTimeLeftIsShown)
{
    installGracePeriod();
    nc::Preferences().set<int>("installed_without_idp", 1);
    offline();
    makeTile(aliceWith(kPasswordOnly, {}, nc::LoginFlow::kGracePeriod));
    selectAndLoad();
    EXPECT_TRUE(shown(FieldId::InstalledWithoutIdp));
    EXPECT_EQ(text(FieldId::GracePeriodTop), kClock + leftText());
    EXPECT_FALSE(shown(FieldId::GracePeriodCommand));
    EXPECT_FALSE(shown(FieldId::GracePeriodBottom));
}

TEST_F(MfaGracePeriod, WithASecondFactorTheNoMethodsNoticeRefuses)
{
    installGracePeriod();
    nc::getEnvironment().skipGraceValidation = true;
    makeTile(aliceWith(kAskForSecondFactor, {kPhone}));
    selectAndLoad();
    const std::size_t before = driver().log().records().size();
    // Compared by exact value because 1137 is positive as an HRESULT, so SUCCEEDED would accept
    // this refusal.
    EXPECT_EQ(tile()._toggleGracePeriodErrorNo2FA(nc::getEnvironment().authenticator->IsOnline()), static_cast<HRESULT>(1137));
    // A refusal has no side effects: the skip survives, and the unchanged record count shows that
    // no field was redrawn.
    EXPECT_TRUE(nc::getEnvironment().skipGraceValidation.load());
    EXPECT_EQ(driver().log().records().size(), before);
}

// The period is configured and running, but without the grant the layout draws none of its three
// fields.
TEST_F(MfaGracePeriod, WithoutTheGrantNothingIsDrawn)
{
    installGracePeriod();
    nc::getEnvironment().gracePeriodPasswordOnly = false;
    makeTile(aliceWith(kPasswordOnly, {}, nc::LoginFlow::kUserBypass));
    selectAndLoad();
    EXPECT_FALSE(shown(FieldId::GracePeriodTop));
    EXPECT_FALSE(shown(FieldId::GracePeriodCommand));
    EXPECT_FALSE(shown(FieldId::GracePeriodBottom));
}

TEST_F(MfaGracePeriod, TheLinkInvertsTheSkipAndReloadsEveryone)
{
    // The first layout uses the status handed to aliceWith. This answer matters only after the
    // press, when the dropped status is resolved anew and leads to a second factor.
    alice_.adaptiveAnswer = flow::adaptiveAnswer("2ndfactor");
    installGracePeriod();
    makeTile(aliceWith(kPasswordOnly, {}, nc::LoginFlow::kGracePeriod));
    selectAndLoad();
    // Another tile's user, whose status the resolver made.
    std::shared_ptr<kestrov::User> other = alice();
    makeTile(other);
    selectAndLoad(1);
    ASSERT_TRUE(other->getLoginFlowStatus().has_value());
    // Counted after both tiles have loaded, so any further HEAD comes from the press.
    const std::size_t heads = server_->headCount();

    StderrCapture capture;
    tile()._handleGracePeriodBtnAction();
    ASSERT_TRUE(loadFinished());
    EXPECT_TRUE(nc::getEnvironment().skipGraceValidation.load());
    EXPECT_FALSE(other->getLoginFlowStatus().has_value()) << "another user's status is dropped";
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Reloading MFA..."));
    EXPECT_GT(server_->headCount(), heads) << "a new online probe";
    EXPECT_TRUE(tile()._have2FA());
    EXPECT_EQ(view(FieldId::SecondFactorMethods).items,
              (std::vector<std::string>{"Passcode from SMS/text"}));

    // The second press takes the skip from true back to false, which shows that the handler
    // inverts it and does not just set it.
    tile()._handleGracePeriodBtnAction();
    ASSERT_TRUE(loadFinished());
    EXPECT_FALSE(nc::getEnvironment().skipGraceValidation.load());
}

// The press turns the skip on and resolves again, but no factor comes of it. The reload therefore
// ends in the same notice as a password-only status with the skip set.
TEST_F(MfaGracePeriod, TheLinkForAUserWithoutFactorsEndsInTheNoMethodsNotice)
{
    alice_.factors = {};
    installGracePeriod();
    makeTile(aliceWith(kPasswordOnly, {}, nc::LoginFlow::kGracePeriod));
    selectAndLoad();
    tile()._handleGracePeriodBtnAction();
    ASSERT_TRUE(loadFinished());
    EXPECT_EQ(text(FieldId::GracePeriodBottom), kWarning + nc::i18n::getMessage(59));
    EXPECT_EQ(text(FieldId::GracePeriodCommand), kRetryArrow + "Try again...");
    EXPECT_FALSE(nc::getEnvironment().skipGraceValidation.load()) << "cleared again";
}

// The link acts only for a grace period in force: once it has run out under a layout that still
// shows the link, or without any configured, a press is one DEBUG line and changes nothing (the
// skip choice stays, no status is dropped, nothing is resolved again, the screen stays).
class MfaGraceLinkWithoutGracePeriod : public MfaGracePeriod {
protected:
    // Takes its baselines, runs the press and compares. `user` must belong to the first tile, and
    // that tile's load must have ended before the call, or late screen calls and probes would be
    // counted against the press.
    void expectThePressChangesNothing(const std::shared_ptr<kestrov::User>& user,
                                      const std::function<void()>& press)
    {
        const std::size_t heads = server_->headCount();
        const std::size_t records = driver().log().records().size();
        // Compared with its earlier value and not with false, so the check holds for either
        // choice.
        const bool skip = nc::getEnvironment().skipGraceValidation.load();
        StderrCapture capture;
        press();
        EXPECT_TRUE(has(lines(capture), "DEBUG",
                        "Grace period button press while no grace period is in force, nothing "
                        "changed"));
        EXPECT_FALSE(has(lines(capture), "DEBUG", "Reloading MFA..."));
        EXPECT_FALSE(tile().hasPendingBackgroundTask()) << "a load started";
        EXPECT_EQ(nc::getEnvironment().skipGraceValidation.load(), skip);
        EXPECT_TRUE(user->getLoginFlowStatus().has_value()) << "the status was dropped";
        EXPECT_EQ(server_->headCount(), heads) << "a new online probe";
        EXPECT_EQ(driver().log().records().size(), records) << "the screen changed";
    }
};

// The layout is drawn while the period runs, and only then is its end moved into the past. The
// link is still on screen, so the handler has to check the period at the press.
TEST_F(MfaGraceLinkWithoutGracePeriod, RunOutUnderTheLayoutThatShowsTheLink)
{
    installGracePeriod();
    std::shared_ptr<kestrov::User> user = aliceWith(kPasswordOnly, {}, nc::LoginFlow::kGracePeriod);
    makeTile(user);
    selectAndLoad();
    ASSERT_TRUE(shown(FieldId::GracePeriodCommand));
    nc::Preferences().set<std::string>("grace_period_final_time_stamp", "1");
    nc::grace_period::detail::finalTimeStampCache.store(0);
    expectThePressChangesNothing(user, [&] {
        // Goes through the tile's own dispatch, as a click does. A press that changes nothing
        // still answers S_OK.
        EXPECT_EQ(tile().CommandLinkClicked(toIndex(FieldId::GracePeriodCommand)), S_OK);
    });
}

// Without a "grace_period" key the link is never drawn. The status is password-only for another
// reason, so the test shows that the handler looks at the period and not at the status.
TEST_F(MfaGraceLinkWithoutGracePeriod, NoneConfigured)
{
    installWithProvider({{"access_level", 0}});
    std::shared_ptr<kestrov::User> user = aliceWith(kPasswordOnly, {}, nc::LoginFlow::kAdaptive);
    makeTile(user);
    selectAndLoad();
    ASSERT_FALSE(shown(FieldId::GracePeriodCommand));
    // The handler as the dispatch runs it for a shown link.
    expectThePressChangesNothing(user, [&] { tile()._handleGracePeriodBtnAction(); });
}

}  // namespace
}  // namespace qvtest::mfa
