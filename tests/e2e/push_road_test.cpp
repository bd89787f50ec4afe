// The push roads of the demo user (store_seeds off, so that push is offered; chosen in 2FA
// Methods, where SMS comes first by name): an approved push after a pending answer signs in with
// a Kerberos logon the LSA accepts, and the server hears of the success; a refused push hands out
// only a logon with a random password, which the LSA rejects; a password that must change is
// changed on the tile's change-password screen, after which only the new one signs in. The push
// polls' 3-second waits run
// on the simulated steady clock, 20 times as fast as real time. No log file holds a secret after.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/sim/lsa.h"
#include "tests/e2e/road_fixture.h"

namespace qve2e {
namespace {

using qvtestidp::Endpoint;

const std::string kApprove = "\U0001F4F1 Please approve the login notification on Demo phone";

// The tests share two steps: setUp fixes the server's answers to the push and the machine's state,
// and signInWithPush plays one whole session up to the submit. The session stays open afterwards,
// so a test can read the packed logon, the fields and the signed-in user before it calls
// endSession.
class PushRoad : public RoadTest {
protected:
    // With `lockedByDemo`, demo owns the machine's (locked) session, which an unlock logs back in;
    // `mfaBypassMinutes` sets mfa_bypass_interval.
    void setUp(const std::vector<std::string>& approvalScript, bool lockedByDemo = false,
               unsigned mfaBypassMinutes = 0)
    {
        startServer([&](qvtestidp::ServerConfig& config) {
            // at() fails on a missing demo, where operator[] on a map would quietly add an empty
            // user. The entries answer the polls in order: with PENDING, ACCEPTED the first poll
            // is left waiting and the second is approved.
            config.users.at("demo").approvalScript = approvalScript;
        });
        setUpMachine([&](nlohmann::json& configuration) {
                         configuration["store_seeds"] = false;
                         // Zero leaves the key out of the configuration altogether instead of
                         // writing a 0, so the machine runs without a setting for it.
                         if (mfaBypassMinutes != 0)
                             configuration["mfa_bypass_interval"] = mfaBypassMinutes;
                     },
                     [&](qvlogonui::MachineProfile& profile) {
                         // At this rate a 3-second wait between polls takes 0.15 s of real time.
                         profile.clocks.monotonicRate = 20;
                         // Everything after this return concerns the locked session only, so
                         // settings that all tests need belong above it.
                         if (!lockedByDemo) return;
                         qvlogonui::ProfileSession session;
                         // demo is a local account, so the session's domain is the computer's own
                         // name, with a fixed name when the profile gives none.
                         session.domain = profile.computerName.value_or("QV-WKS01");
                         session.user = "demo";
                         profile.session = session;
                     });
    }

    // A new session: demo's tile laid out, push chosen, the password typed, submitted.
    qvlogonui::SubmitOutcome signInWithPush(
        const std::string& password, CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = CPUS_LOGON)
    {
        startSession(scenario);
        EXPECT_TRUE(selectDemo()) << screen();
        // Looked up by its text, because the position depends on which methods are offered and how
        // they sort.
        const auto push = listItem(kMethodsField, "Approve login notification");
        EXPECT_TRUE(push.has_value()) << screen();
        // An empty optional also compares unequal to 0, so this check says nothing about a missing
        // entry; the one before it does. Position 0 would mean that the test no longer proves a
        // choice, as push would already head the list.
        EXPECT_NE(push, 0u) << "push is not the first method by name";
        EXPECT_TRUE(session().choose(kMethodsField, push.value_or(0)));
        EXPECT_TRUE(session().type(kPasswordField, wideText(password)));
        const auto outcome = session().submit();
        EXPECT_TRUE(outcome.has_value());
        return outcome.value_or(qvlogonui::SubmitOutcome{});
    }
};

TEST_F(PushRoad, AnApprovedPushAfterAPendingAnswerSignsInWithAKerberosLogon)
{
    setUp({"PENDING", "ACCEPTED"});
    const auto outcome = signInWithPush(kDemoPassword);

    EXPECT_EQ(outcome.connect, S_OK);
    // The list is compared whole, so the number and order of messages count. The sign-in by
    // password alone further below shows a single "Connecting..." and no request to approve.
    EXPECT_EQ(outcome.statusMessages,
              (std::vector<std::string>{"Connecting...", "Connecting...", kApprove, kApprove}));
    EXPECT_EQ(outcome.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(outcome.statusIcon, CPSI_SUCCESS);
    EXPECT_EQ(outcome.statusText, "");
    ASSERT_TRUE(outcome.serialization.has_value());
    EXPECT_EQ(outcome.serialization->package, qvsim::negotiatePackageId());
    EXPECT_EQ(outcome.serialization->clsid, qvlogonui::CLSID_QuorvaneProvider);
    const auto logon = readPackedLogon(session().lastSerializationBytes());
    ASSERT_TRUE(logon.has_value());
    // A sign-in packs message type 2, while the unlock test expects 7 for the same user.
    EXPECT_EQ(logon->messageType, 2u);
    EXPECT_EQ(logon->user, "demo");
    EXPECT_TRUE(logon->password == u"Demo-Passw0rd") << "the typed password is handed out";

    ASSERT_TRUE(outcome.lsa.has_value());
    EXPECT_EQ(outcome.lsa->status, 0u);
    EXPECT_EQ(outcome.reportResult, S_OK);
    EXPECT_TRUE(logged("INFO", "Login result: SUCCESS"));
    EXPECT_TRUE(session().signedInUser().has_value());
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"success", "PUSHACCEPT", "demo"}}));
    // One poll for each entry of the script: PENDING keeps the module asking, ACCEPTED ends it.
    EXPECT_EQ(requestsTo(Endpoint::PushPoll).size(), 2u);
    endSession();
    expectNoSecretInTheLogs({kDemoPassword, kApiSecret, kDemoSeed});
}

TEST_F(PushRoad, ARefusedPushHandsOutOnlyARandomPasswordThatTheLsaRejects)
{
    setUp({"DENIED"});
    const auto outcome = signInWithPush(kDemoPassword);

    // The refusal does not surface as an error of Connect. It shows in the log and in the password
    // that is packed.
    EXPECT_EQ(outcome.connect, S_OK) << "Connect returns normally";
    EXPECT_TRUE(logged("ERROR", "There was an error validating the credential: Push notification "
                                "was rejected or invalid."));
    // Response and icon are the same as after an approved push, so neither tells the two apart;
    // the packed password has to be examined.
    EXPECT_EQ(outcome.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    EXPECT_EQ(outcome.statusIcon, CPSI_SUCCESS);
    const auto logon = readPackedLogon(session().lastSerializationBytes());
    ASSERT_TRUE(logon.has_value());
    EXPECT_EQ(logon->user, "demo");
    // The length is checked on its own because all_of is also true for an empty string. The typed
    // password has 13 characters, so 25 already rules it out.
    EXPECT_EQ(logon->password.size(), 25u);
    // 33 to 126 are the printable ASCII characters without the space.
    EXPECT_TRUE(std::all_of(logon->password.begin(), logon->password.end(),
                            [](char16_t c) { return c >= 33 && c <= 126; }));
    EXPECT_FALSE(logon->password == u"Demo-Passw0rd");

    ASSERT_TRUE(outcome.lsa.has_value());
    EXPECT_EQ(outcome.lsa->status, 0xC000006Du);
    // The text, then the configuration's custom error message (none here) on a line of its own.
    EXPECT_EQ(outcome.resultText, "Sorry, something you entered was incorrect.\r\n");
    EXPECT_FALSE(session().signedInUser().has_value());
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"aborted", "PUSHACCEPT", "demo"}}));
    endSession();
    expectNoSecretInTheLogs({kDemoPassword, kApiSecret, kDemoSeed});
}

TEST_F(PushRoad, AnApprovedPushAtTheLockScreenHandsOutAnUnlockLogonOfTheSessionsUser)
{
    // The second argument makes demo the owner of the locked session, which the unlock scenario
    // below relies on.
    setUp({"ACCEPTED"}, true);
    const auto outcome = signInWithPush(kDemoPassword, CPUS_UNLOCK_WORKSTATION);

    EXPECT_EQ(outcome.response, CPGSR_RETURN_CREDENTIAL_FINISHED) << screen();
    const auto logon = readPackedLogon(session().lastSerializationBytes());
    ASSERT_TRUE(logon.has_value());
    EXPECT_EQ(logon->messageType, 7u);
    EXPECT_EQ(logon->user, "demo");
    ASSERT_TRUE(outcome.lsa.has_value());
    EXPECT_EQ(outcome.lsa->status, 0u);
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"success", "PUSHACCEPT", "demo"}}));
    endSession();
    expectNoSecretInTheLogs({kDemoPassword, kApiSecret, kDemoSeed});
}

TEST_F(PushRoad, WithinTheMfaBypassIntervalAnUnlockAfterAPushSignInNeedsThePasswordAlone)
{
    // An interval of 60 minutes, on a machine whose session belongs to demo.
    setUp({"ACCEPTED"}, true, 60);
    const auto first = signInWithPush(kDemoPassword);
    ASSERT_TRUE(first.lsa.has_value());
    // Fatal, because the unlock can skip the second factor only on the strength of this sign-in;
    // without it the checks below would mean nothing.
    ASSERT_EQ(first.lsa->status, 0u) << screen();

    startSession(CPUS_UNLOCK_WORKSTATION);
    ASSERT_TRUE(selectDemo()) << screen();
    EXPECT_TRUE(logged("INFO",
                       "User is within the valid time interval. User can login using only the "
                       "password."));
    EXPECT_EQ(field(kMethodsField).state, CPFS_HIDDEN) << screen();
    EXPECT_TRUE(session().type(kPasswordField, u"Demo-Passw0rd"));
    const auto unlock = session().submit();
    ASSERT_TRUE(unlock.has_value());
    EXPECT_EQ(unlock->statusMessages, std::vector<std::string>{"Connecting..."});
    ASSERT_TRUE(unlock->lsa.has_value());
    EXPECT_EQ(unlock->lsa->status, 0u);
    // Counted over both sessions: the one request is that of the first sign-in.
    EXPECT_EQ(requestsTo(Endpoint::PushRequest).size(), 1u) << "no second push";
    // Both results are listed in order; NONE in the second shows that the unlock was reported
    // without a second factor.
    EXPECT_EQ(loginResults(bodiesTo(Endpoint::Authenticated)),
              (std::vector<LoginResult>{{"success", "PUSHACCEPT", "demo"},
                                        {"success", "NONE", "demo"}}));
    endSession();
    expectNoSecretInTheLogs({kDemoPassword, kApiSecret, kDemoSeed});
}

TEST_F(PushRoad, APasswordThatMustChangeIsChangedOnItsScreenAndOnlyTheNewOneSignsInAfter)
{
    const std::string newPassword = "Neues-Passw0rt-2";
    // Set up by hand instead of through setUp, which offers no way to vary the request ids or the
    // state of demo's password.
    startServer([](qvtestidp::ServerConfig& config) {
        config.users.at("demo").approvalScript = {"ACCEPTED"};
        // Each of the three sessions loads the module anew, with a request id of its own.
        config.sameRequestId = false;
    });
    setUpMachine([](nlohmann::json& configuration) { configuration["store_seeds"] = false; },
                 [](qvlogonui::MachineProfile& profile) {
                     profile.clocks.monotonicRate = 20;
                     // Taken by reference, since a copy would leave the profile's account
                     // unchanged.
                     for (auto& account : profile.localAccounts)
                         if (account.name == "demo")
                             account.passwordState = qvlogonui::ProfilePasswordState::MustChange;
                 });

    const auto first = signInWithPush(kDemoPassword);
    ASSERT_TRUE(first.lsa.has_value());
    // The push is approved and the password is right, yet the LSA turns the logon down with this
    // status. That answer, and not the submit itself, is what leads to the change-password screen
    // checked next.
    EXPECT_EQ(first.lsa->status, 0xC0000224u) << "the password must change";
    EXPECT_FALSE(session().signedInUser().has_value());
    EXPECT_NE(field(kNewPasswordField).state, CPFS_HIDDEN) << screen();
    EXPECT_NE(field(kConfirmPasswordField).state, CPFS_HIDDEN) << screen();
    EXPECT_EQ(field(kPasswordField).text.value_or(""), "") << "the old password is typed again";

    // Widens character by character, which is correct only while the new password is plain ASCII.
    const std::u16string typedNew(newPassword.begin(), newPassword.end());
    // The field was emptied when the screen changed, so the old password must be entered again
    // along with the new one, typed twice.
    EXPECT_TRUE(session().type(kPasswordField, u"Demo-Passw0rd"));
    EXPECT_TRUE(session().type(kNewPasswordField, typedNew));
    EXPECT_TRUE(session().type(kConfirmPasswordField, typedNew));
    const auto change = session().submit();
    ASSERT_TRUE(change.has_value());
    EXPECT_EQ(change->response, CPGSR_RETURN_CREDENTIAL_FINISHED) << screen();
    ASSERT_TRUE(change->lsa.has_value());
    EXPECT_EQ(change->lsa->status, 0u) << "the LSA accepts the change";
    EXPECT_TRUE(logged("INFO", "Password change result: SUCCESS"));
    // Hidden again after the change, so the tile is back to its sign-in form.
    EXPECT_EQ(field(kNewPasswordField).state, CPFS_HIDDEN) << "the tile is reset";
    const auto results = loginResults(bodiesTo(Endpoint::Authenticated));
    // Fatal, because back() on an empty vector is undefined behaviour.
    ASSERT_FALSE(results.empty());
    // A changed password is not a sign-in: the last result the server hears is a cancelled one,
    // and the user still has to sign in with the new password.
    EXPECT_EQ(results.back().authenticated, "cancelled");
    endSession();

    const auto withNew = signInWithPush(newPassword);
    ASSERT_TRUE(withNew.lsa.has_value());
    EXPECT_EQ(withNew.lsa->status, 0u) << screen();
    EXPECT_TRUE(session().signedInUser().has_value());
    endSession();

    // Differs from the sign-in before it only in the password, so the rejection is down to the old
    // password and not to the push or the machine.
    const auto withOld = signInWithPush(kDemoPassword);
    ASSERT_TRUE(withOld.lsa.has_value());
    EXPECT_EQ(withOld.lsa->status, 0xC000006Du) << "the old password no longer signs in";
    EXPECT_FALSE(session().signedInUser().has_value());
    endSession();
    // Both passwords are searched for, since each was typed during the change.
    expectNoSecretInTheLogs({kDemoPassword, newPassword, kApiSecret, kDemoSeed});
}

}  // namespace
}  // namespace qve2e
