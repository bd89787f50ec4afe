// The biometric roads: with passwordless sign-in on, a fingerprint reader (or a face camera) and
// demo enrolled, the biometric tile asks for the password first; a password sign-in keeps it
// protected on the machine, after which demo's finger (or face) and an approved push sign him in
// with that password, which nobody typed in the session, and the next enumeration offers the
// fingerprint tile first. With demo in user_bypass the finger alone signs in through the host's
// auto-logon; an unknown finger asks again; the lock screen unlocks. Anyone's finger on the
// biometric tile of typed users names the user; a user without a kept password is told to use the
// password first. A kept password that Windows no longer takes ends the attempt and is not sent
// again until a password sign-in keeps the new one; one that must change is changed on the tile,
// the finger supplying the old one, also after the auto-logon of user_bypass (on demo's tile and
// on the tile for anyone). No log holds a password after.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/accounts.h"
#include "platform/sim/biometrics.h"
#include "platform/winbio.h"
#include "tests/e2e/biometric_roads.h"
#include "tests/support/program_run.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/temp_dir.h"

namespace qve2e {
namespace {

using qvtestidp::Endpoint;

const std::string kChangedPassword = "Changed-Demo-Passw0rd";
const std::string kNewPassword = "Fresh-Demo-Passw0rd2";
const std::string kAlicePassword = "Alice-Passw0rd";
constexpr std::uint32_t kLogonFailure = 0xC000006D;
constexpr std::uint32_t kPasswordMustChange = 0xC0000224;
const std::string kStalePasswordText =
    "You have recently changed your password.\nPlease sign into this device with your new "
    "password to enable biometric login.";

class BiometricRoad : public BiometricRoadTest {
protected:
    // A new session with the fingerprint tile selected and listening.
    void listenOnTheFingerprintTile(CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON)
    {
        startSession(scenario);
        ASSERT_TRUE(selectShowing(kFingerprintTitle, kScanFinger)) << screen();
    }

    // Whether a field of the selected tile comes to show a text holding `text`.
    bool showsText(const std::string& text)
    {
        return qvtest::eventually([&] {
            const auto selected = session().selectedTile();
            if (!selected) return false;
            const auto tiles = session().tiles();
            for (const auto& view : tiles.at(*selected).fields)
                if (view.state != CPFS_HIDDEN &&
                    view.text.value_or("").find(text) != std::string::npos)
                    return true;
            return false;
        });
    }

    std::vector<std::string> biometricSecrets() const
    {
        return roadSecrets({kChangedPassword, kNewPassword, kAlicePassword});
    }

    // demo (in user_bypass, his password kept) must change his password: his finger alone has
    // the host submit the auto-logon on the same tile, after an enumeration that advises it
    // anew and selects nothing; Windows answers "must change". The change screen listens, his
    // finger supplies the old password, and Windows accepts the change.
    void changeThroughTheAutoLogon()
    {
        qvsim::LocalAccount mustChange{"demo", kDemoPassword};
        mustChange.passwordState = qvsim::PasswordState::MustChange;
        qvsim::addLocalAccount(mustChange);
        listenOnTheFingerprintTile();
        ASSERT_TRUE(finger("demo")) << screen();
        ASSERT_TRUE(session().waitForCredentialsChanged(std::chrono::seconds(30))) << screen();
        ASSERT_TRUE(session().processEvents());
        const auto submits = session().submits();
        ASSERT_EQ(submits.size(), 1u) << "exactly one submit, the host's auto-logon";
        EXPECT_TRUE(submits.back().automatic);
        ASSERT_TRUE(submits.back().lsa.has_value()) << screen();
        EXPECT_EQ(submits.back().lsa->status, kPasswordMustChange);

        changeWithDemosFinger();
        if (HasFatalFailure()) return;
        endSession();
        expectNoSecretInTheLogs(biometricSecrets());
    }

    // On demo's change screen: his finger supplies the old password (the screen must listen for
    // it), the new one is typed twice and Windows accepts the change.
    void changeWithDemosFinger()
    {
        ASSERT_TRUE(finger("demo")) << "the change screen does not listen\n" << screen();
        ASSERT_TRUE(
            qvtest::eventually([&] { return field(kNewPasswordField).state != CPFS_HIDDEN; }))
            << screen();
        EXPECT_EQ(field(kPasswordField).state, CPFS_HIDDEN);
        ASSERT_TRUE(session().type(kNewPasswordField, wideText(kNewPassword)));
        ASSERT_TRUE(session().type(kConfirmPasswordField, wideText(kNewPassword)));
        const auto changed = session().submit();
        ASSERT_TRUE(changed.has_value() && changed->lsa.has_value()) << screen();
        EXPECT_EQ(changed->lsa->status, 0u) << screen();
        EXPECT_EQ(session().passwordsChanged(), std::vector<std::string>{".\\demo"});
    }
};

// The whole fingerprint road: the tile asks for the password first; a password sign-in keeps it
// (one row, demo's SID); in a new session demo's finger and the push sign in with the kept
// password, and the enumeration after defaults to the fingerprint tile.
TEST_F(BiometricRoad, APasswordSignInKeepsThePasswordThatDemosFingerThenSignsInWith)
{
    setUpBiometrics({"PENDING", "ACCEPTED"});
    startSession();
    EXPECT_TRUE(loggedStarting("INFO", "Adding Biometric Fingerprint credential for user '.\\demo'"))
        << screen();
    ASSERT_TRUE(selectShowing(kFingerprintTitle, kUsePasswordFirst)) << screen();
    endSession();
    EXPECT_EQ(storedPasswordSids(), "");

    signInOnThePasswordTile();
    EXPECT_EQ(storedPasswordSids(), demoSid()) << "one kept password, demo's";

    listenOnTheFingerprintTile();
    ASSERT_TRUE(finger("demo")) << screen();
    EXPECT_TRUE(showsText(kHelloDemo)) << screen();
    const auto outcome = submitPush();
    expectDemoSignedInWith(outcome, kDemoPassword);
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)).back(),
              (LoginResult{"success", "PUSHACCEPT", "demo"}));
    endSession();

    startSession();
    const auto count = session().credentialCount();
    ASSERT_TRUE(count.has_value());
    EXPECT_EQ(std::optional<std::size_t>(count->defaultTile), onlyTileTitled(kFingerprintTitle))
        << screen();
    endSession();
    EXPECT_EQ(storedPasswordSids(), demoSid());
    expectNoSecretInTheLogs(biometricSecrets());
}

// demo in user_bypass: an unknown finger asks again; demo's finger alone asks for a new
// enumeration, whose auto-logon the host submits on the same tile, and demo is signed in.
TEST_F(BiometricRoad, InUserBypassTheFingerAloneSignsInThroughTheAutoLogon)
{
    setUpBiometrics({"ACCEPTED"}, Sensors::Fingerprint, [](nlohmann::json& configuration) {
        configuration["user_bypass"] = nlohmann::json::array({"demo"});
    });
    signInOnThePasswordTile(CPUS_LOGON, false);

    listenOnTheFingerprintTile();
    ASSERT_TRUE(finger("unknown")) << screen();
    EXPECT_TRUE(session().waitForText(kFingerprintMessageField, kNotRecognized,
                                      std::chrono::seconds(30)))
        << screen();
    ASSERT_TRUE(finger("demo")) << screen();
    ASSERT_TRUE(session().waitForCredentialsChanged(std::chrono::seconds(30))) << screen();
    ASSERT_TRUE(session().processEvents());
    const auto submits = session().submits();
    ASSERT_EQ(submits.size(), 1u) << "exactly one submit, the host's auto-logon";
    EXPECT_TRUE(submits.back().automatic);
    EXPECT_EQ(std::optional<std::size_t>(submits.back().tile), onlyTileTitled(kFingerprintTitle));
    expectDemoSignedInWith(submits.back(), kDemoPassword);
    EXPECT_TRUE(requestsTo(Endpoint::PushRequest).empty()) << "no second factor was asked";
    endSession();
    expectNoSecretInTheLogs(biometricSecrets());
}

TEST_F(BiometricRoad, InUserBypassAPasswordThatMustChangeIsChangedAfterTheAutoLogon)
{
    setUpBiometrics({"ACCEPTED"}, Sensors::Fingerprint, [](nlohmann::json& configuration) {
        configuration["user_bypass"] = nlohmann::json::array({"demo"});
    });
    signInOnThePasswordTile(CPUS_LOGON, false);
    changeThroughTheAutoLogon();
}

// On the lock screen of demo's session (no user array: the session's user) the finger and the
// push unlock with an unlock logon.
TEST_F(BiometricRoad, DemosFingerUnlocksHisSession)
{
    setUpBiometrics({"PENDING", "ACCEPTED"}, Sensors::Fingerprint, {},
                    [](qvlogonui::MachineProfile& profile) {
                        qvlogonui::ProfileSession locked;
                        locked.domain = profile.computerName.value_or("QV-WKS01");
                        locked.user = "demo";
                        profile.session = locked;
                    });
    playNoUserArray();
    signInOnThePasswordTile(CPUS_UNLOCK_WORKSTATION);

    listenOnTheFingerprintTile(CPUS_UNLOCK_WORKSTATION);
    ASSERT_TRUE(finger("demo")) << screen();
    const auto outcome = submitPush();
    expectDemoSignedInWith(outcome, kDemoPassword, 7);
    endSession();
    expectNoSecretInTheLogs(biometricSecrets());
}

// The face camera: demo arrives and is recognised; the push signs him in with the kept password.
TEST_F(BiometricRoad, DemosFaceSignsInWithTheKeptPassword)
{
    setUpBiometrics({"PENDING", "ACCEPTED"}, Sensors::Face);
    signInOnThePasswordTile();

    startSession();
    EXPECT_TRUE(loggedStarting("INFO", "Adding Biometric Facial credential for user '.\\demo'"))
        << screen();
    const auto tile = onlyTileTitled(kFaceTitle);
    ASSERT_TRUE(tile.has_value()) << screen();
    ASSERT_TRUE(session().select(*tile));
    for (const auto change : {qvlogonui::FaceChange::Arrive, qvlogonui::FaceChange::Recognize}) {
        const std::vector<std::string> people =
            change == qvlogonui::FaceChange::Recognize ? std::vector<std::string>{"demo"}
                                                       : std::vector<std::string>{};
        const auto step = session().showFace(change, people, std::chrono::seconds(30));
        ASSERT_EQ(step.reached, 1u) << qvlogonui::faceChangeName(change) << "\n" << screen();
        ASSERT_TRUE(step.delivered);
    }
    const auto outcome = submitPush();
    expectDemoSignedInWith(outcome, kDemoPassword);
    endSession();
    expectNoSecretInTheLogs(biometricSecrets());
}

// Windows changed demo's password after it was kept: the finger and the push hand out the kept
// one, the LSA refuses it, demo is told to sign in with the new password, the server hears
// "aborted".
TEST_F(BiometricRoad, AKeptPasswordThatWindowsNoLongerTakesEndsTheAttempt)
{
    setUpBiometrics({"PENDING", "ACCEPTED"});
    signInOnThePasswordTile();
    qvsim::addLocalAccount({"demo", kChangedPassword});

    listenOnTheFingerprintTile();
    ASSERT_TRUE(finger("demo")) << screen();
    const auto outcome = submitPush();
    ASSERT_TRUE(outcome.lsa.has_value()) << screen();
    EXPECT_EQ(outcome.lsa->status, kLogonFailure);
    EXPECT_TRUE(outcome.resultText.starts_with(kStalePasswordText)) << outcome.resultText;
    EXPECT_EQ(outcome.resultIcon, CPSI_ERROR);
    EXPECT_FALSE(session().signedInUser().has_value());
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)).back(),
              (LoginResult{"aborted", "PUSHACCEPT", "demo"}));
    endSession();
    expectNoSecretInTheLogs(biometricSecrets());
}

// demo's password must change: the finger and the push open the change screen, which listens;
// the finger supplies the old password, the new one is typed twice and Windows changes it. The
// new one is kept: the next finger signs in with it, and the old one no longer signs in.
TEST_F(BiometricRoad, APasswordThatMustChangeIsChangedWithTheFingerSupplyingTheOldOne)
{
    setUpBiometrics({"PENDING", "ACCEPTED"});
    signInOnThePasswordTile();
    qvsim::LocalAccount mustChange{"demo", kDemoPassword};
    mustChange.passwordState = qvsim::PasswordState::MustChange;
    qvsim::addLocalAccount(mustChange);

    listenOnTheFingerprintTile();
    ASSERT_TRUE(finger("demo")) << screen();
    const auto first = submitPush();
    ASSERT_TRUE(first.lsa.has_value()) << screen();
    EXPECT_EQ(first.lsa->status, kPasswordMustChange);
    changeWithDemosFinger();
    if (HasFatalFailure()) return;
    endSession();
    EXPECT_EQ(storedPasswordSids(), demoSid());

    listenOnTheFingerprintTile();
    ASSERT_TRUE(finger("demo")) << screen();
    expectDemoSignedInWith(submitPush(), kNewPassword);
    endSession();

    startSession();
    const auto tile = demosPasswordTile();
    ASSERT_TRUE(tile.has_value() && session().select(*tile)) << screen();
    ASSERT_TRUE(laidOutForTheUser()) << screen();
    const auto old = submitPasswordAndPush(kDemoPassword);
    ASSERT_TRUE(old.lsa.has_value()) << screen();
    EXPECT_EQ(old.lsa->status, kLogonFailure) << "the old password still signs in";
    endSession();
    expectNoSecretInTheLogs(biometricSecrets());
}

// The fingerprint road's end, 30 times: demo's password kept, each new session's enumeration brings
// the fingerprint tile, selecting it starts the identification, and LogonUI then lets go of
// everything and unloads the module while the framework closes the tile's session, whose
// completion routine lets the tile's end go on from inside the module. Every run unloads the
// module, and none leaves anything behind or crashes under the sanitizers.
TEST_F(BiometricRoad, LogonUIUnloadsTheModuleWhileTheFingerprintTileListens)
{
    setUpBiometrics({"PENDING", "ACCEPTED"});
    signInOnThePasswordTile();
    for (int run = 0; run < 30 && !HasFailure(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        listenOnTheFingerprintTile();
        ASSERT_TRUE(qvtest::eventually(
            [] { return qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY) == 1; }))
            << "the identification started\n" << screen();
        session().unload();
        EXPECT_TRUE(session().report().unloaded);
        endSession();
        EXPECT_EQ(qvsim::openBiometricSessions(), 0u);
    }
}

// ---- The biometric tile of typed users ----------------------------------------------------------

class BiometricOtherUserRoad : public BiometricRoad {
protected:
    // multiple_user and passwordless on, a fingerprint reader, demo and alice (without a kept
    // password) enrolled, from a profile file that qvlogonui reads too; demo's password kept by a
    // sign-in on the "Other user" tile. With `aliceSignsIn` alice is known at the server too (her
    // push approved as demo's) and keeps hers by a sign-in of her own. With `demoBypasses` demo is
    // in user_bypass: his sign-in takes the password alone.
    void setUpAndKeepDemosPassword(bool aliceSignsIn = false, bool demoBypasses = false)
    {
        nlohmann::json profile = nlohmann::json::parse(qvlogonui::defaultProfileText());
        profile["configuration"]["multiple_user"] = true;
        profile["configuration"]["passwordless_enabled"] = true;
        if (demoBypasses) profile["configuration"]["user_bypass"] = nlohmann::json::array({"demo"});
        profile["local_accounts"].push_back({{"name", "alice"}, {"password", kAlicePassword}});
        profile["biometric_units"] = {{{"factor", "fingerprint"}, {"unit_id", 1}}};
        profile["biometric_enrolments"] = {
            {{"account", "demo"}, {"factors", {"fingerprint"}}},
            {{"account", "alice"}, {"factors", {"fingerprint"}}}};
        profilePath_ = files_.write("profile.json", profile.dump());

        if (aliceSignsIn) {
            startServer([](qvtestidp::ServerConfig& config) {
                for (const char* user : {"demo", "jdoe"})
                    config.users.at(user).approvalScript = {"PENDING", "ACCEPTED"};
                qvtestidp::UserConfig alice = config.users.at("demo");
                alice.factors = {
                    R"({"id":"a1","value":"Alice phone","capabilities":["push_accept"]})"};
                config.users["alice"] = alice;
                config.sameRequestId = false;
            });
        } else {
            startTypedUsersServer({"PENDING", "ACCEPTED"});
        }
        setUpMachine({}, [](qvlogonui::MachineProfile& machine) { machine.clocks.monotonicRate = 20; },
                     profile.dump());
        startSession();
        EXPECT_TRUE(loggedStarting("INFO", "Adding Other User Biometric Fingerprint credential"))
            << screen();
        ASSERT_TRUE(selectOtherUserTile()) << screen();
        qvlogonui::SubmitOutcome outcome;
        if (demoBypasses) {
            const auto named = submitName("demo");
            EXPECT_EQ(named.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED) << screen();
            ASSERT_TRUE(qvtest::eventually(
                [&] { return field(kPasswordField).state != CPFS_HIDDEN; }))
                << screen();
            ASSERT_TRUE(session().type(kPasswordField, wideText(kDemoPassword)));
            outcome = session().submit().value_or(qvlogonui::SubmitOutcome{});
        } else {
            outcome = signInAs("demo", kDemoPassword);
        }
        ASSERT_TRUE(outcome.lsa.has_value()) << screen();
        EXPECT_EQ(outcome.lsa->status, 0u);
        endSession();
        EXPECT_EQ(storedPasswordSids(), demoSid());
        if (!aliceSignsIn) return;
        startSession();
        ASSERT_TRUE(selectOtherUserTile()) << screen();
        const auto alices = signInAs("alice", kAlicePassword);
        ASSERT_TRUE(alices.lsa.has_value()) << screen();
        EXPECT_EQ(alices.lsa->status, 0u);
        endSession();
        EXPECT_EQ(storedPasswordSids(), demoSid() + " " + aliceSid());
    }

    static std::string aliceSid() { return qvsim::localAccountSid("alice"); }

    qvtest::TempDir files_;
    std::string profilePath_;
};

// demo's finger names demo: the push signs him in with the kept password; alice's finger names
// alice, who is told to use her password first, with Cancel to go back; nobody signs in.
TEST_F(BiometricOtherUserRoad, AnyEnrolledFingerNamesItsUser)
{
    setUpAndKeepDemosPassword();

    listenOnTheFingerprintTile();
    ASSERT_TRUE(finger("demo")) << screen();
    EXPECT_TRUE(showsText(kHelloDemo)) << screen();
    expectDemoSignedInWith(submitPush(), kDemoPassword);
    endSession();

    listenOnTheFingerprintTile();
    ASSERT_TRUE(finger("alice")) << screen();
    EXPECT_TRUE(showsText("Hello, .\\alice")) << screen();
    EXPECT_TRUE(showsText(kUsePasswordFirst)) << screen();
    EXPECT_TRUE(qvtest::eventually(
        [&] { return field(kRetryField).text.value_or("").find("Cancel") != std::string::npos; }))
        << screen();
    EXPECT_TRUE(qvtest::eventually(
        [] { return qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY) == 0; }))
        << "listening stopped";
    EXPECT_TRUE(session().lsaAnswers().empty());
    EXPECT_FALSE(session().signedInUser().has_value());
    endSession();
    expectNoSecretInTheLogs(biometricSecrets());
}

// The same on the tile for anyone: demo in user_bypass, his finger names him and has the host
// submit the auto-logon; "must change"; the change screen listens and his finger supplies the old
// password.
TEST_F(BiometricOtherUserRoad, InUserBypassAPasswordThatMustChangeIsChangedAfterTheAutoLogon)
{
    setUpAndKeepDemosPassword(false, true);
    changeThroughTheAutoLogon();
}

// qvlogonui plays demo's finger on the biometric tile of typed users, on the machine root where
// demo's password is kept, and prints no password.
TEST_F(BiometricOtherUserRoad, QvlogonuiPlaysTheFingerOnTheTileOfTypedUsers)
{
    setUpAndKeepDemosPassword();
    qvtest::TempDir files;
    const std::string script = files.write("finger.script",
                                           "select 0\n"
                                           "wait-text 9 \"Scan your fingerprint\"\n"
                                           "finger demo\n"
                                           "wait-shown 27\n"
                                           "choose 14 \"Approve login notification on mobile\"\n"
                                           "submit\n");
    const qvtest::ProgramRun run =
        playRoadProgram(profilePath_, script, biometricSecrets());
    EXPECT_TRUE(run.out.ends_with("== Signed in: .\\demo\n")) << run.out;
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)).back(),
              (LoginResult{"success", "PUSHACCEPT", "demo"}));
    expectNoSecretInTheLogs(biometricSecrets());
}

// ---- A kept password that Windows refused -------------------------------------------------------

enum class RefusingTile { Fingerprint, ForAnyone };

struct RefusedKeptPassword {
    const char* name;
    RefusingTile tile;
};

void PrintTo(const RefusedKeptPassword& road, std::ostream* os) { *os << road.name; }

class RefusedKeptPasswordRoad : public BiometricOtherUserRoad,
                                public ::testing::WithParamInterface<RefusedKeptPassword> {
protected:
    bool forAnyone() const { return GetParam().tile == RefusingTile::ForAnyone; }

    // The row's machine, with demo's password kept (and on the tile for anyone alice's too).
    void setUpRow()
    {
        if (forAnyone()) {
            setUpAndKeepDemosPassword(true);
            return;
        }
        setUpBiometrics({"PENDING", "ACCEPTED"});
        signInOnThePasswordTile();
        EXPECT_EQ(storedPasswordSids(), demoSid());
    }

    // A new session: demo's password tile (or his name on the "Other user" tile), `password` and
    // the push.
    qvlogonui::SubmitOutcome passwordSignIn(const std::string& password)
    {
        startSession();
        if (forAnyone()) {
            EXPECT_TRUE(selectOtherUserTile()) << screen();
            return signInAs("demo", password);
        }
        const auto tile = demosPasswordTile();
        EXPECT_TRUE(tile.has_value() && session().select(*tile)) << screen();
        EXPECT_TRUE(laidOutForTheUser()) << screen();
        return submitPasswordAndPush(password);
    }
};

// demo's Windows password changed after it was kept: his finger and push hand out the kept one,
// which Windows refuses with message 138. It is never sent again: his next finger sends him to
// his password tile (on his fingerprint tile the selection already does, and nothing listens),
// and nothing reaches the LSA. A password sign-in with the new password keeps it, and his finger
// signs in with it. Another account's kept password stays: alice's finger still signs her in.
TEST_P(RefusedKeptPasswordRoad, IsNeverSentAgainUntilAPasswordSignInKeepsTheNewOne)
{
    setUpRow();
    qvsim::addLocalAccount({"demo", kChangedPassword});

    listenOnTheFingerprintTile();
    ASSERT_TRUE(finger("demo")) << screen();
    const auto refused = submitPush();
    ASSERT_TRUE(refused.lsa.has_value()) << screen();
    EXPECT_EQ(refused.lsa->status, kLogonFailure);
    EXPECT_TRUE(refused.resultText.starts_with(kStalePasswordText)) << refused.resultText;
    endSession();
    EXPECT_EQ(storedPasswordSids(), forAnyone() ? aliceSid() : "")
        << "demo's refused password is kept, or another account's went";

    startSession();
    if (forAnyone()) {
        ASSERT_TRUE(selectShowing(kFingerprintTitle, kScanFinger)) << screen();
        ASSERT_TRUE(finger("demo")) << screen();
        EXPECT_TRUE(showsText(kHelloDemo)) << screen();
    } else {
        ASSERT_TRUE(selectShowing(kFingerprintTitle, kUsePasswordFirst)) << screen();
        EXPECT_EQ(session().touchFinger("demo", std::chrono::seconds(1)).reached, 0u)
            << "the tile listens\n" << screen();
    }
    EXPECT_TRUE(showsText(kUsePasswordFirst)) << screen();
    EXPECT_TRUE(qvtest::eventually(
        [] { return qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY) == 0; }))
        << "listening stopped";
    EXPECT_TRUE(session().lsaAnswers().empty()) << "a logon went to the LSA";
    EXPECT_TRUE(session().submits().empty()) << screen();
    endSession();

    const auto renewed = passwordSignIn(kChangedPassword);
    ASSERT_TRUE(renewed.lsa.has_value()) << screen();
    EXPECT_EQ(renewed.lsa->status, 0u) << screen();
    endSession();
    EXPECT_NE(storedPasswordSids().find(demoSid()), std::string::npos) << "the new one is kept";

    listenOnTheFingerprintTile();
    ASSERT_TRUE(finger("demo")) << screen();
    expectDemoSignedInWith(submitPush(), kChangedPassword);
    endSession();

    if (forAnyone()) {
        listenOnTheFingerprintTile();
        ASSERT_TRUE(finger("alice")) << screen();
        EXPECT_TRUE(showsText("Hello, .\\alice")) << screen();
        const auto alices = submitPush();
        ASSERT_TRUE(alices.lsa.has_value()) << screen();
        EXPECT_EQ(alices.lsa->status, 0u) << screen();
        EXPECT_EQ(session().signedInUser(), ".\\alice");
        endSession();
    }
    expectNoSecretInTheLogs(biometricSecrets());
}

const RefusedKeptPassword kRefusedKeptPasswords[] = {
    {"FingerprintTile", RefusingTile::Fingerprint},
    {"TileForAnyone", RefusingTile::ForAnyone},
};

INSTANTIATE_TEST_SUITE_P(Roads, RefusedKeptPasswordRoad, ::testing::ValuesIn(kRefusedKeptPasswords),
                         [](const ::testing::TestParamInfo<RefusedKeptPassword>& info) {
                             return std::string(info.param.name);
                         });

// ---- scripts/run --road fingerprint -------------------------------------------------------------

// qvlogonui's two runs of the fingerprint road on one machine root: the password sign-in that
// keeps the password, then the finger; neither prints a password.
TEST_F(BiometricRoad, QvlogonuiPlaysTheFingerprintRoad)
{
    startTypedUsersServer({"PENDING", "ACCEPTED"});
    const qvtest::ProgramRun first = playRoadProgram(
        QV_FINGERPRINT_PROFILE, QV_ROADS_FOLDER "/fingerprint-password.script", roadSecrets());
    EXPECT_TRUE(first.out.ends_with("== Signed in: .\\demo\n")) << first.out;
    const qvtest::ProgramRun second = playRoadProgram(
        QV_FINGERPRINT_PROFILE, QV_ROADS_FOLDER "/fingerprint.script", roadSecrets());
    EXPECT_TRUE(second.out.ends_with("== Signed in: .\\demo\n")) << second.out;
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"success", "PUSHACCEPT", "demo"},
                                        {"success", "PUSHACCEPT", "demo"}}));
    expectNoSecretInTheLogs(roadSecrets());
}

}  // namespace
}  // namespace qve2e
