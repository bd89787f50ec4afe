// The credential dialog's roads: a program opens the dialog (CREDUIWIN_ENUMERATE_ADMINS) with a
// credential to start from; the dialog's only tile is the "Other user" tile. The user types a
// name, then the password, and approves the push, which the tile shows in its status line since
// the dialog calls neither Connect nor ReportResult. The credential handed back goes to the
// dialog's caller, which checks it with LogonUserW. After each road no log holds a password, the
// caller's incoming password, the seed or the API secret.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/typed_user_roads.h"
#include "tests/support/program_run.h"
#include "tests/support/steady_clock_driver.h"

namespace qve2e {
namespace {

using qvtestidp::Endpoint;

constexpr DWORD kEnumerateAdmins = 0x100;  // CREDUIWIN_ENUMERATE_ADMINS
constexpr std::uint32_t kLogonFailure = 1326;  // ERROR_LOGON_FAILURE
const std::string kIncomingPassword = "Incoming-Passw0rd";
const std::string kWrongPassword = "Demo-Passw0rt";
const std::string kApproveText = "Please approve the login notification";

void credentialDialog(nlohmann::json& configuration) { configuration["enabled_on_uac"] = true; }

class CredUIRoad : public TypedUserRoadTest {
protected:
    // A new dialog opened for `incomingName`; its only tile, the "Other user" tile, selected.
    void openDialog(const std::string& incomingName)
    {
        const qvlogonui::CredUIIncoming incoming{wideText(incomingName),
                                                 wideText(kIncomingPassword)};
        startSession(CPUS_CREDUI, kEnumerateAdmins, std::nullopt, incoming);
        const auto handedIn = session().credUIIncomingOutcome();
        ASSERT_TRUE(handedIn.has_value());
        EXPECT_EQ(handedIn->setSerialization, std::optional<HRESULT>(E_NOTIMPL))
            << "the provider takes no incoming credential, and the dialog goes on";
        ASSERT_EQ(session().tiles().size(), 1u) << screen();
        ASSERT_TRUE(selectOtherUserTile()) << screen();
    }

    // The whole attempt, which the dialog plays without Connect or ReportResult; the credential
    // reached the caller.
    qvlogonui::CallerCheck attempt(const std::string& name, const std::string& password)
    {
        const auto outcome = signInAs(name, password);
        EXPECT_FALSE(outcome.connect.has_value()) << "the dialog calls no Connect";
        EXPECT_FALSE(outcome.reportResult.has_value()) << "the dialog calls no ReportResult";
        EXPECT_FALSE(outcome.lsa.has_value());
        EXPECT_EQ(outcome.response, CPGSR_RETURN_CREDENTIAL_FINISHED) << screen();
        EXPECT_TRUE(outcome.caller.has_value()) << "the caller got no credential";
        return outcome.caller.value_or(qvlogonui::CallerCheck{});
    }

    // Whether the tile's status line (field 1) showed the push's request.
    bool pushShownInTheStatusLine()
    {
        for (const auto& call : session().log().records())
            if (call.method == "SetFieldString" && call.fieldId == kCredUIStatusField &&
                call.arguments.find(kApproveText) != std::string::npos)
                return true;
        return false;
    }

    std::vector<LoginResult> results() { return loginResults(bodiesTo(Endpoint::Authenticated)); }
};

// demo's right password and an approved push: the caller accepts the credential and the server
// hears of the success. A wrong Windows password: the credential is handed out all the same, the
// caller refuses it, the tile goes back to its user-name view and the server hears no success.
TEST_F(CredUIRoad, TheCallerAcceptsTheRightPasswordAndRefusesAWrongOne)
{
    setUpTypedUsers({"PENDING", "ACCEPTED"}, credentialDialog);
    struct Case {
        const char* name;
        std::string password;
        bool accepted;
    };
    for (const Case& c : {Case{"right password", kDemoPassword, true},
                          Case{"wrong Windows password", kWrongPassword, false}}) {
        SCOPED_TRACE(c.name);
        openDialog(".\\demo");
        const std::size_t resultsBefore = results().size();
        const auto check = attempt("demo", c.password);
        EXPECT_TRUE(pushShownInTheStatusLine()) << screen();
        EXPECT_EQ(check.account, ".\\demo");
        EXPECT_EQ(check.accepted, c.accepted);
        EXPECT_EQ(check.error, c.accepted ? 0u : kLogonFailure);
        EXPECT_FALSE(session().signedInUser().has_value()) << "the dialog signs nobody in";
        const auto heard = results();
        if (c.accepted) {
            EXPECT_EQ(session().credentialDialogAccount(), std::optional<std::string>(".\\demo"));
            ASSERT_EQ(heard.size(), resultsBefore + 1);
            EXPECT_EQ(heard.back(), (LoginResult{"success", "PUSHACCEPT", "demo"}));
        } else {
            EXPECT_FALSE(session().credentialDialogAccount().has_value());
            for (std::size_t i = resultsBefore; i < heard.size(); ++i)
                EXPECT_NE(heard[i].authenticated, "success");
            EXPECT_TRUE(qvtest::eventually(
                [&] { return field(kUserNameField).state != CPFS_HIDDEN; }))
                << "the tile is back on its user-name view\n" << screen();
            EXPECT_EQ(field(kPasswordField).state, CPFS_HIDDEN) << screen();
        }
        endSession();
    }
    expectNoSecretInTheLogs(roadSecrets({kIncomingPassword, kWrongPassword}));
}

// A refused push hands the caller a credential with a random password, which it refuses; the
// server hears "cancelled".
TEST_F(CredUIRoad, ARefusedPushHandsTheCallerARandomPasswordItRefuses)
{
    setUpTypedUsers({"PENDING", "DENIED"}, credentialDialog);
    openDialog(".\\demo");
    const auto check = attempt("demo", kDemoPassword);
    EXPECT_EQ(check.account, ".\\demo");
    EXPECT_FALSE(check.accepted);
    EXPECT_EQ(check.error, kLogonFailure);
    EXPECT_FALSE(session().credentialDialogAccount().has_value());
    const auto heard = results();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back().authenticated, "cancelled");
    endSession();
    expectNoSecretInTheLogs(roadSecrets({kIncomingPassword}));
}

// On a computer joined to CORP whose directory answers, the domain user jdoe's credential is the
// one the caller accepts.
TEST_F(CredUIRoad, TheCallerAcceptsTheDomainUsersCredential)
{
    setUpTypedUsers({"PENDING", "ACCEPTED"}, credentialDialog, true);
    serveDirectory();
    openDialog("CORP\\jdoe");
    const auto check = attempt("CORP\\jdoe", kJdoePassword);
    EXPECT_EQ(check.account, "CORP\\jdoe");
    EXPECT_TRUE(check.accepted) << check.error;
    EXPECT_EQ(session().credentialDialogAccount(), std::optional<std::string>("CORP\\jdoe"));
    const auto heard = results();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), (LoginResult{"success", "PUSHACCEPT", "jdoe"}));
    endSession();
    expectNoSecretInTheLogs(roadSecrets({kIncomingPassword}));
}

// qvlogonui plays the credui road of scripts/run on its profile and prints no password.
TEST_F(CredUIRoad, QvlogonuiPlaysTheCredentialDialogRoad)
{
    startTypedUsersServer({"PENDING", "ACCEPTED"});
    const qvtest::ProgramRun run =
        playRoadProgram(QV_OTHER_USER_PROFILE, QV_ROADS_FOLDER "/credui.script",
                        roadSecrets());
    EXPECT_TRUE(run.out.ends_with("== Not signed in: the credential dialog hands its credential "
                                  "to its caller, not to the LSA\n"
                                  "== Credential dialog: .\\demo accepted by the caller\n"))
        << run.out;
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"success", "PUSHACCEPT", "demo"}}));
    expectNoSecretInTheLogs(roadSecrets());
}

}  // namespace
}  // namespace qve2e
