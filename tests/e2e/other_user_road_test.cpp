// The roads of the "Other user" tile: a computer where multiple_user is on shows only that tile;
// the user types a name, the first Submit lays the tile out for that user, and the password and
// an approved push sign in. On a computer joined to CORP, whose directory is a real slapd, jdoe
// signs in by UPN or by domain name; a name nobody knows ends the attempt without a sign-in. A
// remote session whose logon names nobody the machine knows gets the same tile. After each road
// no log holds a password, the seed or the API secret.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/e2e/typed_user_roads.h"
#include "tests/support/program_run.h"
#include "tests/support/steady_clock_driver.h"

namespace qve2e {
namespace {

using qvtestidp::Endpoint;

const std::string kAccountNotFound =
    "The account was not found. Please contact your administrator for assistance.";

void multipleUser(nlohmann::json& configuration) { configuration["multiple_user"] = true; }

class OtherUserRoad : public TypedUserRoadTest {
protected:
    // A new session whose only tile is the "Other user" tile, selected.
    void openTheOnlyOtherUserTile(
        const std::optional<qvlogonui::RemoteLogon>& remoteLogon = std::nullopt)
    {
        startSession(CPUS_LOGON, 0, remoteLogon);
        ASSERT_EQ(session().tiles().size(), 1u) << screen();
        ASSERT_TRUE(selectOtherUserTile()) << screen();
    }

    // The LSA accepted the Kerberos logon of `domain`\`user` with `password`, and the server heard
    // of the success of the push.
    void expectSignedIn(const qvlogonui::SubmitOutcome& outcome, const std::string& domain,
                        const std::string& user, const std::string& password,
                        const std::string& serverUser)
    {
        ASSERT_TRUE(outcome.lsa.has_value()) << screen();
        EXPECT_EQ(outcome.lsa->status, 0u) << screen();
        const auto logon = readPackedLogon(session().lastSerializationBytes());
        ASSERT_TRUE(logon.has_value());
        EXPECT_EQ(logon->messageType, 2u);
        EXPECT_EQ(logon->domain, domain);
        EXPECT_EQ(logon->user, user);
        EXPECT_TRUE(logon->password == wideText(password)) << "the typed password is handed out";
        EXPECT_EQ(session().signedInUser(), domain + "\\" + user);
        const auto results = loginResults(bodiesTo(Endpoint::Authenticated));
        ASSERT_FALSE(results.empty());
        EXPECT_EQ(results.back(), (LoginResult{"success", "PUSHACCEPT", serverUser}));
    }
};

// On a workgroup computer with multiple_user on: demo, typed as the bare name, signs in; "ghost",
// whom neither the machine nor the server knows, ends the attempt at the first Submit with
// nothing for the LSA.
TEST_F(OtherUserRoad, ATypedLocalNameSignsInAndAnUnknownOneEndsTheAttempt)
{
    setUpTypedUsers({"PENDING", "ACCEPTED"}, multipleUser);

    openTheOnlyOtherUserTile();
    EXPECT_TRUE(loggedStarting("INFO", "Adding Other User Password credential (Id="))
        << screen();
    const auto outcome = signInAs("demo", kDemoPassword);
    expectSignedIn(outcome, ".", "demo", kDemoPassword, "demo");
    endSession();

    const std::size_t resultsBefore = loginResults(bodiesTo(Endpoint::Authenticated)).size();
    openTheOnlyOtherUserTile();
    const auto ghost = submitName("ghost");
    EXPECT_EQ(ghost.response, CPGSR_NO_CREDENTIAL_FINISHED);
    EXPECT_EQ(ghost.statusIcon, CPSI_ERROR);
    EXPECT_TRUE(ghost.statusText.starts_with(kAccountNotFound)) << ghost.statusText;
    EXPECT_FALSE(ghost.serialization.has_value()) << "no credential is handed out";
    EXPECT_TRUE(session().lsaAnswers().empty());
    EXPECT_FALSE(session().signedInUser().has_value());
    endSession();
    const auto results = loginResults(bodiesTo(Endpoint::Authenticated));
    for (std::size_t i = resultsBefore; i < results.size(); ++i)
        EXPECT_NE(results[i].authenticated, "success");
    expectNoSecretInTheLogs(roadSecrets());
}

// On a computer joined to CORP whose directory answers: jdoe typed by UPN and by domain name is
// the same account, which signs in; a local account is typed with the machine's dot, since a bare
// name there means a domain account.
TEST_F(OtherUserRoad, OnAJoinedComputerJdoeSignsInByUpnOrDomainNameAndDemoWithTheDot)
{
    setUpTypedUsers({"PENDING", "ACCEPTED"}, multipleUser, true);
    serveDirectory();
    struct Case {
        const char* typed;
        std::string domain, user, password, serverUser;
    };
    const std::vector<Case> cases = {
        {"jdoe@corp.example.com", "CORP", "jdoe", kJdoePassword, "jdoe"},
        {"CORP\\jdoe", "CORP", "jdoe", kJdoePassword, "jdoe"},
        {".\\demo", ".", "demo", kDemoPassword, "demo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        openTheOnlyOtherUserTile();
        const auto outcome = signInAs(c.typed, c.password);
        expectSignedIn(outcome, c.domain, c.user, c.password, c.serverUser);
        endSession();
    }
    expectNoSecretInTheLogs(roadSecrets());
}

// A remote session whose client handed in a logon that names no user gets the "Other user"
// tile; demo typed there signs in with the password and the push.
TEST_F(OtherUserRoad, ARemoteSessionWithoutAKnownUserGetsTheOtherUserTile)
{
    setUpTypedUsers({"PENDING", "ACCEPTED"}, {}, false, [](qvlogonui::MachineProfile& profile) {
        qvlogonui::ProfileSession remote;
        remote.remote = true;
        profile.session = remote;
    });
    // An interactive logon without a user name: the provider takes no user from it.
    qvlogonui::RemoteLogon nobody;
    nobody.kind = qvlogonui::RemoteLogonKind::InteractiveProtected;
    nobody.domain = u".";
    nobody.password = u"Nob0dy-Passw0rd";

    openTheOnlyOtherUserTile(nobody);
    EXPECT_TRUE(
        loggedStarting("ERROR", "Unable to parse KerbInteractiveLogon structure, exception: "))
        << screen();
    EXPECT_TRUE(logged("WARN", "RDP connection couln't recognize credentials")) << screen();
    const auto count = session().credentialCount();
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(count->defaultTile, 0u);
    EXPECT_FALSE(count->autoLogonWithDefault);
    const auto outcome = signInAs("demo", kDemoPassword);
    expectSignedIn(outcome, ".", "demo", kDemoPassword, "demo");
    endSession();
    expectNoSecretInTheLogs(roadSecrets({"Nob0dy-Passw0rd"}));
}

// Sequences in which LogonUI's thread overtakes a load the "Other user" tile runs in the
// background, each played 20 times in one session: the tile ends every time on the screen of its
// current attempt, and nothing the sanitizers watch goes wrong (the session's end checks that the
// module left nothing behind).
struct OvertakingRow {
    const char* name;
    // demo's adaptive answer; empty: the server's default, the password and a second factor.
    std::string adaptiveAnswer;
    std::function<void(nlohmann::json&)> configure;
};
void PrintTo(const OvertakingRow& row, std::ostream* os) { *os << row.name; }

class OtherUserOvertakenLoad : public OtherUserRoad,
                               public ::testing::WithParamInterface<OvertakingRow> {};

constexpr DWORD kGracePeriodLinkField = 30;
constexpr int kOvertakingRounds = 20;

TEST_P(OtherUserOvertakenLoad, EveryRoundEndsOnTheUserNameView)
{
    const OvertakingRow& row = GetParam();
    startServer([&](qvtestidp::ServerConfig& config) {
        config.users.at("demo").approvalScript = {"PENDING", "ACCEPTED"};
        if (!row.adaptiveAnswer.empty())
            config.users.at("demo").adaptiveAnswer = row.adaptiveAnswer;
        config.sameRequestId = false;
    });
    setUpMachine(
        [&](nlohmann::json& configuration) {
            configuration["store_seeds"] = false;
            multipleUser(configuration);
            row.configure(configuration);
        },
        [](qvlogonui::MachineProfile& profile) { profile.clocks.monotonicRate = 20; });
    openTheOnlyOtherUserTile();
    for (int round = 0; round < kOvertakingRounds; ++round) {
        SCOPED_TRACE(round);
        const auto first = submitName("demo");
        ASSERT_EQ(first.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED) << screen();
        // The grace-period link starts a load; Submit and Cancel (the Retry link of this tile)
        // follow before it has ended. Cancel is not on the loading screen, so its click does
        // nothing; selecting the tile again then drops the user and resets the tile, as Cancel
        // would, while the load still runs.
        if (row.adaptiveAnswer.empty()) {
            EXPECT_NE(field(kGracePeriodLinkField).state, CPFS_HIDDEN) << screen();
        }
        session().click(kGracePeriodLinkField);
        if (!row.adaptiveAnswer.empty()) session().submit();
        session().click(kRetryField);
        ASSERT_TRUE(session().select(0)) << screen();
        EXPECT_NE(field(kUserNameField).state, CPFS_HIDDEN) << screen();
        EXPECT_EQ(field(kPasswordField).state, CPFS_HIDDEN) << screen();
    }
    // The name typed once more is laid out for this attempt, whatever the loads before drew.
    ASSERT_EQ(submitName("demo").response, CPGSR_NO_CREDENTIAL_NOT_FINISHED) << screen();
    endSession();
    EXPECT_FALSE(loggedStarting("ERROR", "User not initiated for the credential"));
    expectNoSecretInTheLogs(roadSecrets());
}

INSTANTIATE_TEST_SUITE_P(
    , OtherUserOvertakenLoad,
    ::testing::Values(
        // Cancel right after the grace-period link, a 3-day grace period in force.
        OvertakingRow{"GracePeriodLinkThenCancel", "",
                      [](nlohmann::json& configuration) { configuration["grace_period"] = 3; }},
        // demo redirected to a web form: the link, Submit and Cancel one after another.
        OvertakingRow{"RedirectedLinkSubmitThenCancel",
                      R"({"status":"Continue","message":"","suggested_action":"redirect",)"
                      R"("realm_workflow":"usernamepassword",)"
                      R"("redirect_url":"https://127.0.0.1/qvrealm/form"})",
                      [](nlohmann::json& configuration) {
                          configuration["follow_idp_redirect"] = true;
                      }}),
    [](const ::testing::TestParamInfo<OvertakingRow>& info) { return info.param.name; });

// qvlogonui plays the other-user road of scripts/run on its profile and prints neither password.
TEST_F(OtherUserRoad, QvlogonuiPlaysTheOtherUserRoad)
{
    startTypedUsersServer({"PENDING", "ACCEPTED"});
    const qvtest::ProgramRun run =
        playRoadProgram(QV_OTHER_USER_PROFILE, QV_ROADS_FOLDER "/other-user.script",
                        roadSecrets());
    EXPECT_TRUE(run.out.ends_with("== Signed in: .\\demo\n")) << run.out;
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"success", "PUSHACCEPT", "demo"}}));
    expectNoSecretInTheLogs(roadSecrets());
}

}  // namespace
}  // namespace qve2e
