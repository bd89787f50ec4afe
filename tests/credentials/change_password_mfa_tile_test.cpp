// The multi-factor change-password tile of the local account "demo" as LogonUI drives it in the
// change-password scenario: the old password and an approved push open the change screen (no
// credential for Windows), whose Submit sends the Kerberos change-password request to the
// simulated LSA; an attempt that ends before that restarts the tile, and a change Windows refuses
// asks for the old password again.
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "credentials/change_password_mfa_credential.h"
#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "runtime/creation_exception.h"
#include "runtime/module_thread.h"
#include "tests/credentials/demo_sign_in_fixture.h"
#include "tests/support/raised.h"

namespace qvtest::mfa {
namespace {

constexpr NTSTATUS kPasswordRestriction = static_cast<NTSTATUS>(0xC000006Cu);
constexpr char kResetPage[] = "https://127.0.0.1:1/reset";
const std::string kNowAskForReset = "Now ask for password reset";

// Whether Windows signs demo in with `password`.
bool demoPasswordIs(const char16_t* password)
{
    HANDLE token = nullptr;
    if (!LogonUserW(u"demo", u".", password, LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT,
                    &token))
        return false;
    CloseHandle(token);
    return true;
}

class ChangePasswordMfaTileTest : public DemoSignInTest {
protected:
    // A change-password tile for `user` on the provider, made by the credential factory, selected
    // (advised first) and laid out by its load; its driver is the latest one.
    kestrov::ChangePasswordMFACredential& selectChangeTile(std::shared_ptr<kestrov::User> user)
    {
        auto [made, hr] = kestrov::Credential::create<kestrov::ChangePasswordMFACredential>(
            CPUS_CHANGE_PASSWORD, DWORD{0}, owner(), std::move(user));
        EXPECT_EQ(hr, S_OK);
        kestrov::ChangePasswordMFACredential& tile = *made;
        qvlogonui::TileDriver& driver = drive(tile);
        EXPECT_EQ(driver.advise(), S_OK);
        EXPECT_EQ(driver.select(), S_OK);
        EXPECT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
        return tile;
    }

    // demo's tile after the old password and an approved push: the change screen.
    kestrov::ChangePasswordMFACredential& demoOnTheChangeScreen()
    {
        user_ = demoAskedForPush();
        kestrov::ChangePasswordMFACredential& tile = selectChangeTile(user_);
        type(tile, FieldId::Password, u"Demo-Pa55word");
        const SignIn opened = submit(tile, CPUS_CHANGE_PASSWORD);
        EXPECT_EQ(opened.answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        EXPECT_EQ(owner()->getChangePasswordUser(), user_);
        qvsim::clearLsaCalls();
        return tile;
    }

    // The tile laid out for its logon by the records from `from` on: field 12 shown and empty
    // with Submit placed beside it (the second-factor lists take it on afterwards), no change.
    void expectLogonScreen(std::size_t from)
    {
        EXPECT_TRUE(passwordShown());
        EXPECT_EQ(field(FieldId::Password).text.value_or(""), "");
        EXPECT_EQ(field(FieldId::NewPassword).state, CPFS_HIDDEN);
        EXPECT_EQ(owner()->getChangePasswordUser(), nullptr);
        bool placed = false;
        const auto records = passwordDriver().log().records();
        for (std::size_t i = from; i < records.size(); ++i)
            placed = placed || (records[i].method == "SetFieldSubmitButton" &&
                                records[i].fieldId == toIndex(FieldId::Submit) &&
                                records[i].arguments.find(qvlogonui::adjacentFieldText(
                                    toIndex(FieldId::Password))) != std::string::npos);
        EXPECT_TRUE(placed) << "Submit placed beside field 12";
    }

    // The server's latest report of an attempt.
    std::string lastReport() const
    {
        const auto reports = CorpServerMachineTest::requestsTo(qvtestidp::Endpoint::Authenticated);
        return reports.empty() ? std::string() : reports.back().request.body;
    }

    kestrov::CredentialOwner* owner() { return static_cast<kestrov::CredentialOwner*>(provider_); }

    std::shared_ptr<kestrov::User> user_;
};

TEST_F(ChangePasswordMfaTileTest, WithoutAUserNothingIsMade)
{
    installWithProvider();
    const std::int64_t references = nc::moduleReferenceCounter().load();
    const auto error = raised<nc::CreationException<kestrov::ChangePasswordMFACredential>>([&] {
        kestrov::Credential::create<kestrov::ChangePasswordMFACredential>(
            CPUS_CHANGE_PASSWORD, DWORD{0}, owner(), std::shared_ptr<kestrov::User>());
    });
    EXPECT_STREQ(error.what(),
                 "Object of type: kestrov::ChangePasswordMFACredential cannot be created: User "
                 "instance is empty");
    EXPECT_EQ(error.getCode(), 1024);
    EXPECT_EQ(nc::moduleReferenceCounter().load(), references) << "no tile was left behind";
}

// The old password and the push open the change screen on the same tile without a credential;
// the next Submit hands Windows the request, which changes demo's password, and the state ends
// with the attempt reported as cancelled.
TEST_F(ChangePasswordMfaTileTest, TheSecondFactorOpensTheChangeScreenWhoseSubmitChangesThePassword)
{
    installWithProvider({{"version", "v2"}});
    user_ = demoAskedForPush();
    kestrov::ChangePasswordMFACredential& tile = selectChangeTile(user_);
    EXPECT_EQ(tile.getAuthMethod(), nc::kPassword);
    EXPECT_EQ(tile._getTileImageId(), 122u);
    EXPECT_EQ(field(FieldId::Title).text.value_or(""), "Change Password");
    expectLogonScreen(0);
    EXPECT_EQ(field(FieldId::SecondFactorMethods).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_FALSE(tile._isFirstFactorCompleted());
    type(tile, FieldId::Password, u"Demo-Pa55word");
    EXPECT_TRUE(tile._isFirstFactorCompleted());

    StderrCapture capture;
    const SignIn opened = submit(tile, CPUS_CHANGE_PASSWORD);
    EXPECT_EQ(opened.answer.result, S_OK);
    EXPECT_EQ(opened.answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(opened.answer.blockHandedOut);
    EXPECT_FALSE(opened.lsa.has_value());
    EXPECT_TRUE(qvsim::lsaCalls().empty());
    EXPECT_TRUE(has(lines(capture), "DEBUG", kNowAskForReset));
    EXPECT_EQ(owner()->getChangePasswordUser(), user_);
    EXPECT_FALSE(provider_->refreshUIEventsEnabled());
    EXPECT_EQ(user_->GetPassword().view(), u"Demo-Pa55word") << "the old password is kept";
    EXPECT_EQ(field(FieldId::Password).state, CPFS_HIDDEN);
    EXPECT_EQ(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(field(FieldId::NewPassword).interactive, CPFIS_FOCUSED);
    EXPECT_EQ(field(FieldId::ConfirmPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(field(FieldId::SecondFactorMethods).state, CPFS_HIDDEN);

    type(tile, FieldId::NewPassword, u"Fresh-Pa55word");
    type(tile, FieldId::ConfirmPassword, u"Fresh-Pa55word");
    const std::size_t reportsBefore = requestsTo(qvtestidp::Endpoint::Authenticated);
    const SignIn changed = submit(tile, CPUS_CHANGE_PASSWORD);
    EXPECT_EQ(changed.answer.result, S_OK);
    EXPECT_EQ(changed.answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(changed.answer.icon, CPSI_SUCCESS);
    EXPECT_TRUE(qvlogonui::isChangePasswordRequest(changed.answer.block.data(),
                                                   changed.answer.size));
    ASSERT_TRUE(changed.lsa.has_value());
    EXPECT_EQ(changed.lsa->function, "LsaCallAuthenticationPackage");
    EXPECT_EQ(changed.lsa->status, 0);
    EXPECT_EQ(changed.lsa->domain, ".");
    EXPECT_EQ(changed.lsa->user, "demo");
    ASSERT_TRUE(changed.result.has_value());
    EXPECT_EQ(changed.result->hr, S_OK);
    const auto log = lines(capture);
    EXPECT_TRUE(has(log, "INFO", "Password change result: SUCCESS"));
    for (const LogLine& line : log) {
        EXPECT_EQ(line.text.find("Demo-Pa55"), std::string::npos) << "never logged";
        EXPECT_EQ(line.text.find("Fresh-Pa55"), std::string::npos) << "never logged";
    }
    EXPECT_EQ(owner()->getChangePasswordUser(), nullptr);
    EXPECT_TRUE(provider_->refreshUIEventsEnabled());
    ASSERT_EQ(requestsTo(qvtestidp::Endpoint::Authenticated), reportsBefore + 1);
    EXPECT_NE(lastReport().find("cancelled"), std::string::npos) << lastReport();
    EXPECT_TRUE(user_->GetPassword().empty());
    EXPECT_TRUE(user_->GetNewPassword().empty());
    EXPECT_TRUE(demoPasswordIs(u"Fresh-Pa55word"));
    EXPECT_FALSE(demoPasswordIs(u"Demo-Pa55word"));
}

// What each user reads beside the password: a local account's password changes here, and the
// identity server's own one on the reset page when one is configured; a domain account gets no
// reset link on this tile.
struct HintCase {
    const char* name;
    bool local;
    bool resetPage;
    std::string command;  // field 40; empty: hidden
    std::string bottom;   // field 41; empty: hidden
};

void PrintTo(const HintCase& c, std::ostream* os) { *os << c.name; }

class ChangePasswordHints : public ChangePasswordMfaTileTest,
                            public ::testing::WithParamInterface<HintCase> {};

TEST_P(ChangePasswordHints, TheUserLineAndTheHintsBesideThePassword)
{
    const HintCase& c = GetParam();
    nlohmann::json keys = {{"version", "v2"}};
    if (c.resetPage) keys["idm_sspr_url"] = kResetPage;
    installWithProvider(keys);
    std::shared_ptr<kestrov::User> user = c.local ? demoAskedForPush() : aliceAskedForSecondFactor();
    selectChangeTile(user);

    EXPECT_EQ(field(FieldId::UsernameText).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(field(FieldId::UsernameText).text.value_or(""), user->GetQualifiedName());
    const qvlogonui::FieldView command = field(FieldId::Command);
    EXPECT_EQ(command.state,
              c.command.empty() ? CPFS_HIDDEN : CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(command.text.value_or(""), c.command);
    const qvlogonui::FieldView bottom = field(FieldId::BottomWarning);
    EXPECT_EQ(bottom.state, c.bottom.empty() ? CPFS_HIDDEN : CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(bottom.text.value_or(""), c.bottom);
    expectLogonScreen(0);
}

INSTANTIATE_TEST_SUITE_P(
    Users, ChangePasswordHints,
    ::testing::Values(
        HintCase{"LocalWithResetPage", true, true,
                 kLink + "Click to update your IdP password",
                 kLightBulb + "You will be changing your local password. If you need to change "
                              "your QVIdP password click on link above"},
        HintCase{"LocalWithoutResetPage", true, false, "",
                 kLightBulb + "You will be changing your local password. If you need to change "
                              "your QVIdP password please contact your adminstrator for "
                              "assistance."},
        HintCase{"DomainWithResetPage", false, true, "", ""}),
    [](const ::testing::TestParamInfo<HintCase>& info) { return std::string(info.param.name); });

// After the first step the change goes with the old password that step kept, so a new selection
// of the change screen (after another tile's, or LogonUI's SetSelected once more) keeps field 12
// hidden, on the screen and in the tile's state, with the focus on the new password. A text the
// host types into field 12 anyway changes nothing: a right first step changes the password
// despite a wrong text there, and a wrong first step is refused by Windows despite the right one.
struct KeptPasswordCase {
    const char* name;
    std::u16string firstStep;
    std::u16string typedIntoField12;
    bool changed;
};

void PrintTo(const KeptPasswordCase& c, std::ostream* os) { *os << c.name; }

class ChangeScreenSelectedAgain : public ChangePasswordMfaTileTest,
                                  public ::testing::WithParamInterface<KeptPasswordCase> {
protected:
    // The change screen as the first step left it: field 12 hidden (what LogonUI was told and
    // the tile keeps), the new password shown and focused.
    void expectOldPasswordNotOffered(kestrov::ChangePasswordMFACredential& tile)
    {
        EXPECT_EQ(field(FieldId::Password).state, CPFS_HIDDEN);
        CREDENTIAL_PROVIDER_FIELD_STATE stored = CPFS_DISPLAY_IN_SELECTED_TILE;
        CREDENTIAL_PROVIDER_FIELD_INTERACTIVE_STATE interactive = CPFIS_FOCUSED;
        ASSERT_EQ(tile.GetFieldState(toIndex(FieldId::Password), &stored, &interactive), S_OK);
        EXPECT_EQ(stored, CPFS_HIDDEN);
        EXPECT_EQ(interactive, CPFIS_NONE);
        EXPECT_EQ(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        EXPECT_EQ(field(FieldId::ConfirmPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        EXPECT_EQ(focusedField(), static_cast<int>(toIndex(FieldId::NewPassword)));
    }
};

TEST_P(ChangeScreenSelectedAgain, KeepsTheOldPasswordOfTheFirstStepAndFieldTwelveHidden)
{
    const KeptPasswordCase& c = GetParam();
    installWithProvider({{"version", "v2"}});
    user_ = demoAskedForPush();
    kestrov::ChangePasswordMFACredential& tile = selectChangeTile(user_);
    type(tile, FieldId::Password, c.firstStep);
    const SignIn opened = submit(tile, CPUS_CHANGE_PASSWORD);
    ASSERT_EQ(opened.answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    ASSERT_EQ(owner()->getChangePasswordUser(), user_);
    expectOldPasswordNotOffered(tile);

    {
        SCOPED_TRACE("another tile selected, then this one again");
        reselect(tile);
        expectOldPasswordNotOffered(tile);
    }
    {
        SCOPED_TRACE("SetSelected once more");
        ASSERT_EQ(passwordDriver().select(), S_OK);
        ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
        expectOldPasswordNotOffered(tile);
    }

    type(tile, FieldId::Password, c.typedIntoField12);
    type(tile, FieldId::NewPassword, u"Fresh-Pa55word");
    type(tile, FieldId::ConfirmPassword, u"Fresh-Pa55word");
    const SignIn change = submit(tile, CPUS_CHANGE_PASSWORD);
    ASSERT_TRUE(change.lsa.has_value()) << "the change request reached Windows";
    EXPECT_EQ(change.lsa->status == 0, c.changed) << std::hex << change.lsa->status;
    EXPECT_EQ(demoPasswordIs(u"Fresh-Pa55word"), c.changed);
    EXPECT_EQ(demoPasswordIs(u"Demo-Pa55word"), !c.changed);
    if (!c.changed) {
        // The refusal dropped the kept password: field 12 is offered again, as its text is now
        // the one used.
        EXPECT_EQ(owner()->getChangePasswordUser(), user_);
        EXPECT_EQ(field(FieldId::Password).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        EXPECT_EQ(field(FieldId::Password).interactive, CPFIS_FOCUSED);
    }
}

INSTANTIATE_TEST_SUITE_P(
    FirstSteps, ChangeScreenSelectedAgain,
    ::testing::Values(
        KeptPasswordCase{"RightFirstStepWrongTextInFieldTwelve", u"Demo-Pa55word",
                         u"Wr0ng-Pa55word", true},
        KeptPasswordCase{"WrongFirstStepRightTextInFieldTwelve", u"Wr0ng-Pa55word",
                         u"Demo-Pa55word", false}),
    [](const ::testing::TestParamInfo<KeptPasswordCase>& info) {
        return std::string(info.param.name);
    });

// An attempt that ends before the change screen never reaches Windows: the user reads why, the
// typed and kept passwords are gone, and the tile is laid out again for a new try, which works.
TEST_F(ChangePasswordMfaTileTest, AnAttemptThatEndsEarlyRestartsTheTileWithoutWindows)
{
    struct Case {
        const char* name;
        bool pushDenied;
        std::u16string typed;
        std::string text;
        std::string logged;
    };
    const Case cases[] = {
        {"push denied", true, u"Demo-Pa55word", "Sorry, something you entered was incorrect.",
         "Fail Login Exception catched: There was an error validating the credential: Something "
         "you enter was incorrect."},
        {"no password typed", false, u"", "Sorry, your password is required to complete login.",
         "Abort Login Exception catched: There was an error validating the credential: Sorry, "
         "your password is required to complete login."},
    };
    installWithProvider({{"version", "v2"}});
    user_ = demoAskedForPush();
    kestrov::ChangePasswordMFACredential& tile = selectChangeTile(user_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.pushDenied) {
            qvtestserver::Answer denied;
            denied.headers = {{"Content-Type", "application/json"}};
            denied.body = R"({"status":"success","message":"DENIED"})";
            server_->setEndpointAnswer(qvtestidp::Endpoint::PushPoll, denied, 1);
        }
        type(tile, FieldId::Password, c.typed);
        const std::size_t from = passwordDriver().log().records().size();

        StderrCapture capture;
        const SignIn attempt = submit(tile, CPUS_CHANGE_PASSWORD);
        EXPECT_EQ(attempt.answer.result, S_OK);
        EXPECT_EQ(attempt.answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        EXPECT_EQ(attempt.answer.icon, CPSI_ERROR);
        EXPECT_EQ(firstLine(attempt.answer.statusText.value_or("")), c.text);
        EXPECT_FALSE(attempt.answer.blockHandedOut);
        EXPECT_TRUE(qvsim::lsaCalls().empty());
        EXPECT_TRUE(has(lines(capture), "ERROR", c.logged));
        EXPECT_TRUE(user_->GetPassword().empty());
        EXPECT_FALSE(tile.hasPendingBackgroundTask()) << "laid out again from the kept status";
        expectLogonScreen(from);
    }

    type(tile, FieldId::Password, u"Demo-Pa55word");
    const SignIn retried = submit(tile, CPUS_CHANGE_PASSWORD);
    EXPECT_EQ(retried.answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(retried.answer.statusText.has_value());
    EXPECT_EQ(owner()->getChangePasswordUser(), user_);
}

// A Connect that LogonUI makes before it has selected demo's tile, while demo's status is not
// resolved yet, keeps a time-out; the screen the user then fills is laid out by a load that
// begins after it. That Connect was for no screen of the user's: a GetSerialization without a
// Connect of its own has nothing to finish (no text, the screen left as it is), and the next
// Submit opens the change screen. Each row is a call order between that Connect and the
// serialization; the tile's load waits at the server until the row lets it lay the tile out, so
// a deselection after a selection comes while the load runs (as when LogonUI's second thread
// selects the tile just before its own thread deselects it and selects it again).
enum class EarlyCall {
    SelectElsewhere,  // LogonUI's second thread selects the tile
    Select,           // LogonUI's own thread selects it
    Deselect,         // LogonUI's own thread deselects it
    LoadDone,         // the load the selection started lays the tile out
};

struct EarlyConnectCase {
    const char* name;
    std::vector<EarlyCall> calls;
    // The first serialization comes with a Connect of its own (a whole Submit).
    bool submitConnects;
};

void PrintTo(const EarlyConnectCase& c, std::ostream* os) { *os << c.name; }

class ConnectBeforeAnySelection : public ChangePasswordMfaTileTest,
                                  public ::testing::WithParamInterface<EarlyConnectCase> {};

TEST_P(ConnectBeforeAnySelection, EndsNoAttemptOfTheScreenLaidOutAfterIt)
{
    const EarlyConnectCase& c = GetParam();
    // demo's logon asks for his password and the push to his phone.
    otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer("2ndfactor");
    installWithProvider({{"version", "v2"}});
    // demo as the enumeration makes him: nothing resolved yet.
    user_ = std::make_shared<kestrov::User>("demo", ".", demoSid_);
    auto [made, hr] = kestrov::Credential::create<kestrov::ChangePasswordMFACredential>(
        CPUS_CHANGE_PASSWORD, DWORD{0}, owner(), user_);
    ASSERT_EQ(hr, S_OK);
    kestrov::ChangePasswordMFACredential& tile = *made;
    qvlogonui::TileDriver& driver = drive(tile);
    ASSERT_EQ(driver.advise(), S_OK);

    StderrCapture capture;
    ScriptedStatusSink early;
    EXPECT_EQ(driver.connect(&early), S_OK);
    ASSERT_TRUE(has(lines(capture), "DEBUG", "Out of time limit. Login attempt will be reset"));

    const auto held = gate();
    server_->setEndpointScript(qvtestidp::Endpoint::Adaptive, flow::heldBy(held), 1);
    for (const EarlyCall call : c.calls) {
        switch (call) {
        case EarlyCall::SelectElsewhere:
            ASSERT_EQ(std::async(std::launch::async, [&] { return driver.select(); }).get(), S_OK);
            ASSERT_TRUE(held->holds(1)) << "the selection's load waits at the server";
            break;
        case EarlyCall::Select: ASSERT_EQ(driver.select(), S_OK); break;
        case EarlyCall::Deselect: ASSERT_EQ(driver.deselect(), S_OK); break;
        case EarlyCall::LoadDone:
            ASSERT_TRUE(held->holds(1)) << "the selection's load waits at the server";
            held->open();
            ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
            break;
        }
    }
    ASSERT_TRUE(user_->isLoginFlowStatusValid()) << "demo resolved by the load";
    ASSERT_TRUE(passwordShown()) << "the tile is laid out for demo's logon";
    type(tile, FieldId::Password, u"Demo-Pa55word");

    if (!c.submitConnects) {
        const qvlogonui::SerializationAnswer answer = driver.getSerialization();
        EXPECT_EQ(answer.result, S_OK);
        EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
        EXPECT_FALSE(answer.statusText.has_value()) << *answer.statusText;
        EXPECT_EQ(answer.icon, CPSI_NONE);
        EXPECT_FALSE(answer.blockHandedOut);
        EXPECT_TRUE(passwordShown()) << "the screen still asks for the logon";
        EXPECT_EQ(field(FieldId::SecondFactorMethods).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        EXPECT_EQ(owner()->getChangePasswordUser(), nullptr);
    }

    const SignIn opened = submit(tile, CPUS_CHANGE_PASSWORD);
    EXPECT_EQ(opened.answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(opened.answer.statusText.has_value()) << *opened.answer.statusText;
    EXPECT_EQ(owner()->getChangePasswordUser(), user_) << "the change screen opened";
    EXPECT_EQ(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_TRUE(qvsim::lsaCalls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    CallOrders, ConnectBeforeAnySelection,
    ::testing::Values(
        EarlyConnectCase{"SecondThreadSelectsBesideAReselection",
                         {EarlyCall::SelectElsewhere, EarlyCall::Deselect, EarlyCall::Select,
                          EarlyCall::LoadDone},
                         false},
        EarlyConnectCase{"SecondThreadSelectsBesideAReselectionThenASubmit",
                         {EarlyCall::SelectElsewhere, EarlyCall::Deselect, EarlyCall::Select,
                          EarlyCall::LoadDone},
                         true},
        EarlyConnectCase{"OneSelection", {EarlyCall::Select, EarlyCall::LoadDone}, false},
        EarlyConnectCase{"OneSelectionThenASubmit", {EarlyCall::Select, EarlyCall::LoadDone},
                         true},
        EarlyConnectCase{"DeselectedBeforeItsSelection",
                         {EarlyCall::Deselect, EarlyCall::Select, EarlyCall::LoadDone}, false}),
    [](const ::testing::TestParamInfo<EarlyConnectCase>& info) {
        return std::string(info.param.name);
    });

// Windows refusing the new password (here its length rule) drops the old one with the refusal;
// the screen shows field 12 again, empty and focused, and the next try with it typed succeeds.
TEST_F(ChangePasswordMfaTileTest, ARefusedChangeAsksForTheOldPasswordAgain)
{
    installWithProvider({{"version", "v2"}});
    kestrov::ChangePasswordMFACredential& tile = demoOnTheChangeScreen();
    qvsim::setMinimumPasswordLength(20);
    type(tile, FieldId::NewPassword, u"Short-Pa55");
    type(tile, FieldId::ConfirmPassword, u"Short-Pa55");

    StderrCapture capture;
    const SignIn refused = submit(tile, CPUS_CHANGE_PASSWORD);
    ASSERT_TRUE(refused.lsa.has_value());
    EXPECT_EQ(refused.lsa->status, kPasswordRestriction);
    ASSERT_TRUE(refused.result.has_value());
    EXPECT_EQ(refused.result->hr, S_OK);
    EXPECT_TRUE(has(lines(capture), "INFO", "Password change result: FAILURE (ntsStatus=0xc000006c)"));
    EXPECT_EQ(owner()->getChangePasswordUser(), user_);
    EXPECT_TRUE(user_->GetPassword().empty());
    const qvlogonui::FieldView password = field(FieldId::Password);
    EXPECT_EQ(password.state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(password.interactive, CPFIS_FOCUSED);
    EXPECT_EQ(password.text.value_or(""), "");
    EXPECT_EQ(field(FieldId::NewPassword).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_TRUE(demoPasswordIs(u"Demo-Pa55word"));

    qvsim::setMinimumPasswordLength(0);
    type(tile, FieldId::Password, u"Demo-Pa55word");
    type(tile, FieldId::NewPassword, u"Short-Pa55");
    type(tile, FieldId::ConfirmPassword, u"Short-Pa55");
    const SignIn retried = submit(tile, CPUS_CHANGE_PASSWORD);
    ASSERT_TRUE(retried.lsa.has_value());
    EXPECT_EQ(retried.lsa->status, 0);
    EXPECT_EQ(owner()->getChangePasswordUser(), nullptr);
    EXPECT_TRUE(demoPasswordIs(u"Short-Pa55"));
}

// The login-flow status runs out while the change screen shows: Connect keeps a time-out for the
// logon, which the change drops. The change succeeds, and the next attempt of the tile, on a
// status resolved anew, opens the change screen again instead of timing out.
TEST_F(ChangePasswordMfaTileTest, AStatusThatRanOutOnTheChangeScreenEndsNoLaterAttempt)
{
    installWithProvider({{"version", "v2"}});
    kestrov::ChangePasswordMFACredential& tile = demoOnTheChangeScreen();
    const auto status = user_->getLoginFlowStatus();
    ASSERT_TRUE(status.has_value());
    qvsim::setUptime((status->expires + 1) * 1000);
    ASSERT_FALSE(user_->isLoginFlowStatusValid());
    type(tile, FieldId::NewPassword, u"Fresh-Pa55word");
    type(tile, FieldId::ConfirmPassword, u"Fresh-Pa55word");

    StderrCapture capture;
    const SignIn changed = submit(tile, CPUS_CHANGE_PASSWORD);
    ASSERT_TRUE(changed.lsa.has_value());
    EXPECT_EQ(changed.lsa->status, 0);
    EXPECT_FALSE(changed.answer.statusText.has_value());
    const auto log = lines(capture);
    EXPECT_TRUE(has(log, "DEBUG", "Out of time limit. Login attempt will be reset"));
    EXPECT_TRUE(has(log, "DEBUG", "Dropping the error kept by Connect: the password change goes on"));
    EXPECT_TRUE(has(log, "INFO", "Password change result: SUCCESS"));
    EXPECT_EQ(owner()->getChangePasswordUser(), nullptr);
    EXPECT_TRUE(demoPasswordIs(u"Fresh-Pa55word"));

    reselect(tile);
    ASSERT_TRUE(user_->isLoginFlowStatusValid()) << "resolved anew";
    type(tile, FieldId::Password, u"Fresh-Pa55word");
    const SignIn next = submit(tile, CPUS_CHANGE_PASSWORD);
    EXPECT_EQ(next.answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(next.answer.statusText.has_value()) << *next.answer.statusText;
    EXPECT_EQ(owner()->getChangePasswordUser(), user_);
}

}  // namespace
}  // namespace qvtest::mfa
