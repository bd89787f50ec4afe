// The change-password roads (CPUS_CHANGE_PASSWORD). Built-in mode: demo's multi-factor
// change-password tile takes the old password and a second factor, then opens the change screen,
// whose Submit hands Windows a change request; the server hears "cancelled", since nobody signs
// in. Self-service mode: the domain user jdoe's tile opens the reset page in the browser host (the
// fake one, a real process) once the domain's directory (a real slapd) answers, and hands Windows
// nothing. After each road no log holds the old or the new passwords, the seed or the API secret.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/sim/machine.h"
#include "platform/sim/processes.h"
#include "tests/e2e/typed_user_roads.h"
#include "tests/support/fake_browser_host.h"
#include "tests/support/program_run.h"
#include "tests/support/steady_clock_driver.h"

namespace qve2e {
namespace {

using qvtestidp::Endpoint;

const std::string kNewPassword = "Fresh-Demo-Passw0rd2";
const std::string kMismatch = "Fresh-Demo-Passw0rd3";
const std::string kShortPassword = "Sh0rt-Pw";
const std::string kMismatchText = "The passwords you entered did not match.";
const std::string kRefusedText = "Sorry, something you entered was incorrect.";
constexpr std::uint32_t kPasswordRestriction = 0xC000006C;
constexpr unsigned kMinimumLength = 12;

void builtIn(nlohmann::json& configuration) { configuration["change_password_mode"] = "built_in"; }

class ChangePasswordRoad : public TypedUserRoadTest {
protected:
    // demo at the server answering its pushes with `approvalScript`, the default profile's machine
    // in built-in mode, whose LSA refuses new passwords shorter than 12 characters; a session in
    // the change-password scenario with demo's tile laid out.
    void openDemosTile(const std::vector<std::string>& approvalScript)
    {
        setUpTypedUsers(approvalScript, builtIn, false, [](qvlogonui::MachineProfile& profile) {
            profile.minimumPasswordLength = kMinimumLength;
        });
        startSession(CPUS_CHANGE_PASSWORD);
        ASSERT_EQ(session().tiles().size(), 1u) << screen();
        EXPECT_TRUE(loggedStarting("INFO", "Adding Password credential for user '.\\demo' (Id="))
            << screen();
        ASSERT_TRUE(selectDemo() && laidOutForTheUser()) << screen();
    }

    // The old password and the push: the change screen shows, with the old password's field
    // hidden and nothing handed to Windows.
    void openTheChangeScreen()
    {
        const auto outcome = submitPasswordAndPush(kDemoPassword);
        EXPECT_EQ(outcome.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED) << screen();
        EXPECT_FALSE(outcome.lsa.has_value());
        EXPECT_TRUE(logged("DEBUG", "Now ask for password reset"));
        EXPECT_TRUE(qvtest::eventually(
            [&] { return shown(kNewPasswordField) && !shown(kPasswordField); }))
            << screen();
    }

    // The new password and its confirmation, submitted.
    qvlogonui::SubmitOutcome changeTo(const std::string& password, const std::string& confirmation)
    {
        EXPECT_TRUE(session().type(kNewPasswordField, wideText(password)));
        EXPECT_TRUE(session().type(kConfirmPasswordField, wideText(confirmation)));
        const auto outcome = session().submit();
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(qvlogonui::SubmitOutcome{});
    }

    // Windows accepted the change of demo's password to the new one; nobody is signed in and the
    // server heard the attempt's end as "cancelled".
    void expectChanged(const qvlogonui::SubmitOutcome& outcome)
    {
        ASSERT_TRUE(outcome.lsa.has_value()) << screen();
        EXPECT_EQ(outcome.lsa->status, 0u);
        EXPECT_TRUE(logged("DEBUG",
                           "performing KerbChangePasswordRequest for user 'demo' on domain: '.'"));
        EXPECT_TRUE(logged("INFO", "Password change result: SUCCESS"));
        EXPECT_EQ(session().passwordsChanged(), std::vector<std::string>{".\\demo"});
        EXPECT_FALSE(session().signedInUser().has_value());
        const auto results = loginResults(bodiesTo(Endpoint::Authenticated));
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results.back(), (LoginResult{"cancelled", "PUSHACCEPT", "demo"}))
            << "the push that let the change go on is the attempt's method";
        EXPECT_TRUE(windowsAccepts(kNewPassword));
        EXPECT_FALSE(windowsAccepts(kDemoPassword)) << "the old password still signs in";
    }

    // Whether LogonUserW accepts demo's `password`.
    static bool windowsAccepts(const std::string& password)
    {
        const std::u16string wide = wideText(password);
        HANDLE token = nullptr;
        const BOOL accepted = LogonUserW(u"demo", u".", wide.c_str(), LOGON32_LOGON_INTERACTIVE,
                                         LOGON32_PROVIDER_DEFAULT, &token);
        if (accepted) CloseHandle(token);
        return accepted != FALSE;
    }

    std::vector<std::string> changeSecrets() const
    {
        return roadSecrets({kNewPassword, kMismatch, kShortPassword});
    }
};

TEST_F(ChangePasswordRoad, TheOldPasswordAndAnApprovedPushOpenAChangeThatWindowsMakes)
{
    openDemosTile({"PENDING", "ACCEPTED"});
    openTheChangeScreen();
    const auto outcome = changeTo(kNewPassword, kNewPassword);
    expectChanged(outcome);
    endSession();
    expectNoSecretInTheLogs(changeSecrets());
}

// A confirmation that does not match asks again without Windows; a new password the machine's
// rule refuses brings the old password's field back, empty; typed again with a new password
// that fits, the change goes through.
TEST_F(ChangePasswordRoad, AMismatchOrARefusedNewPasswordAsksAgainUntilWindowsTakesOne)
{
    openDemosTile({"PENDING", "ACCEPTED"});
    openTheChangeScreen();

    const auto mismatch = changeTo(kNewPassword, kMismatch);
    EXPECT_FALSE(mismatch.lsa.has_value());
    EXPECT_TRUE(mismatch.statusText.starts_with(kMismatchText)) << mismatch.statusText;
    EXPECT_TRUE(session().lsaAnswers().empty()) << "nothing went to Windows";
    ASSERT_TRUE(qvtest::eventually([&] { return shown(kNewPasswordField); })) << screen();

    const auto tooShort = changeTo(kShortPassword, kShortPassword);
    ASSERT_TRUE(tooShort.lsa.has_value()) << screen();
    EXPECT_EQ(tooShort.lsa->status, kPasswordRestriction);
    EXPECT_TRUE(logged("INFO", "Password change result: FAILURE (ntsStatus=0xc000006c)"))
        << screen();
    ASSERT_TRUE(qvtest::eventually([&] { return shown(kPasswordField); }))
        << "the old password is asked again\n" << screen();
    EXPECT_EQ(field(kPasswordField).text.value_or(""), "");
    EXPECT_TRUE(session().passwordsChanged().empty());

    ASSERT_TRUE(session().type(kPasswordField, wideText(kDemoPassword)));
    const auto changed = changeTo(kNewPassword, kNewPassword);
    expectChanged(changed);
    endSession();
    expectNoSecretInTheLogs(changeSecrets());
}

// A refused push never reaches the change screen, and Windows gets nothing.
TEST_F(ChangePasswordRoad, ARefusedPushChangesNothing)
{
    openDemosTile({"PENDING", "DENIED"});
    const auto outcome = submitPasswordAndPush(kDemoPassword);
    EXPECT_FALSE(outcome.lsa.has_value());
    EXPECT_TRUE(outcome.statusText.starts_with(kRefusedText) ||
                outcome.resultText.starts_with(kRefusedText))
        << outcome.statusText << " / " << outcome.resultText;
    EXPECT_TRUE(session().lsaAnswers().empty());
    EXPECT_TRUE(session().passwordsChanged().empty());
    EXPECT_FALSE(shown(kNewPasswordField)) << screen();
    EXPECT_TRUE(windowsAccepts(kDemoPassword));
    endSession();
    expectNoSecretInTheLogs(changeSecrets());
}

// The status the second factor left runs out while the change screen shows: the change still goes
// through, and the tile's next attempt is resolved anew instead of timing out.
TEST_F(ChangePasswordRoad, AStatusThatRanOutOnTheChangeScreenEndsNoAttempt)
{
    openDemosTile({"PENDING", "ACCEPTED"});
    openTheChangeScreen();
    qvsim::advanceUptime(24ull * 3600 * 1000);
    const auto outcome = changeTo(kNewPassword, kNewPassword);
    expectChanged(outcome);
    EXPECT_TRUE(logged("DEBUG", "Dropping the error kept by Connect: the password change goes on"))
        << screen();

    ASSERT_TRUE(selectDemo() && laidOutForTheUser()) << screen();
    const auto next = submitPasswordAndPush(kNewPassword);
    EXPECT_EQ(next.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED) << screen();
    for (const auto& submit : session().submits()) {
        EXPECT_EQ(submit.statusText.find("timed out"), std::string::npos) << submit.statusText;
        EXPECT_EQ(submit.resultText.find("timed out"), std::string::npos) << submit.resultText;
    }
    endSession();
    expectNoSecretInTheLogs(changeSecrets());
}

// qvlogonui plays the change-password road of scripts/run on its profile and prints no password.
TEST_F(ChangePasswordRoad, QvlogonuiPlaysTheChangePasswordRoad)
{
    startTypedUsersServer({"PENDING", "ACCEPTED"});
    const qvtest::ProgramRun run =
        playRoadProgram(QV_CHANGE_PASSWORD_PROFILE, QV_ROADS_FOLDER "/change-password.script",
                        changeSecrets());
    // A password change signs nobody in; the change request is the last the LSA answered.
    EXPECT_TRUE(run.out.ends_with("== Not signed in: a password change signs nobody in\n"
                                  "== Password changed: .\\demo\n"))
        << run.out;
    const auto results = loginResults(bodiesTo(Endpoint::Authenticated));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front(), (LoginResult{"cancelled", "PUSHACCEPT", "demo"}));
    expectNoSecretInTheLogs(changeSecrets());
}

// Self-service mode on a computer joined to CORP whose directory answers: jdoe's tile connects as
// soon as it is selected, opens the reset page in the browser host and waits for it to end; the
// outcome is "Operation Completed", and nobody is signed in or has a password changed here. The
// local demo gets the built-in tile.
TEST_F(ChangePasswordRoad, JdoesResetPageOpensAndEndsWithoutAChangeHere)
{
    const std::string resetPage = "https://127.0.0.1:1/reset";
    // The fake browser reads these from the environment it inherits; set before the test starts
    // threads of its own.
    ::unsetenv("QV_FAKE_BROWSER_EXIT");
    ::unsetenv("QV_FAKE_BROWSER_CHILD");
    ::setenv("QV_FAKE_BROWSER_LIFETIME", "60", 1);
    setUpTypedUsers({"PENDING", "ACCEPTED"},
                    [&](nlohmann::json& configuration) {
                        configuration["change_password_mode"] = "idm_sspr";
                        configuration["idm_sspr_url"] = resetPage;
                    },
                    true);
    serveDirectory();
    const std::string host =
        qvtest::installFakeBrowserHost(root_.path() + "/Program Files/Quorvane/cef");

    startSession(CPUS_CHANGE_PASSWORD);
    EXPECT_TRUE(logged(
        "WARN", "User: '.\\demo' is local: only built-in mode can be enabled for local users"));
    EXPECT_FALSE(logged("ERROR", "Unable to add ChangePasswordCredential for any user"));
    // The users' tiles in the order of their names: demo's multi-factor tile, then jdoe's.
    ASSERT_EQ(session().tiles().size(), 2u) << screen();
    const std::size_t jdoe = 1;

    // The user reads the page and closes the browser.
    std::future<std::optional<qvtest::FakeBrowserReport>> browser =
        std::async(std::launch::async, [&] {
            auto report = qvtest::waitForFakeBrowserReport(host, std::chrono::seconds(60));
            if (report) ::kill(-report->pid, SIGKILL);
            return report;
        });
    // LogonUI submits the tile as soon as it is selected; Connect returns once the browser ended.
    ASSERT_TRUE(session().select(jdoe));
    const auto report = browser.get();
    ASSERT_TRUE(report.has_value()) << "no browser was started\n" << screen();
    EXPECT_EQ(report->argv, (std::vector<std::string>{host, "--url=" + resetPage}));

    const auto submits = session().submits();
    ASSERT_EQ(submits.size(), 1u) << screen();
    const auto& outcome = submits.front();
    EXPECT_TRUE(outcome.automatic);
    EXPECT_EQ(outcome.connect, std::optional<HRESULT>(S_OK));
    EXPECT_EQ(outcome.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_TRUE(outcome.statusText.starts_with("Operation Completed")) << outcome.statusText;
    EXPECT_EQ(outcome.statusIcon, CPSI_SUCCESS);
    EXPECT_FALSE(outcome.lsa.has_value());
    EXPECT_TRUE(session().lsaAnswers().empty());
    EXPECT_TRUE(session().passwordsChanged().empty());
    EXPECT_FALSE(session().signedInUser().has_value());
    endSession();
    qvsim::killStartedProcesses();
    expectNoSecretInTheLogs(roadSecrets());
}

}  // namespace
}  // namespace qve2e
