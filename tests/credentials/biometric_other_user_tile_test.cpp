// The biometric tile for anyone: the account the simulated framework identifies becomes the
// tile's user through the process's user cache (demo with a stored password signs in, CORP\alice
// without one is sent to her password tile, a SID nobody knows ends on an error), the "Cancel"
// link, the links that act for a user before anybody was identified, the deselection, and the one
// identification at a time of the whole process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "platform/ole32.h"
#include "platform/sim/calls.h"
#include "runtime/exception.h"
#include "storage/ncrypt/biometric_secret.h"
#include "storage/preferences.h"
#include "tests/credentials/biometric_tile_fixture.h"

namespace qvtest::mfa {
namespace {

// Enrolled in the framework, known to no directory and no account of the machine.
constexpr char kStrangerSid[] = "S-1-5-21-1004336348-1177238915-682003330-1199";
const std::string kHelloAlice = kWavingHand + "Hello, CORP\\alice";
const std::string kNotAvailableTryAgain =
    kWarning +
    "Biometric login not available at the moment. Please try again.\nIf the problem persists "
    "contact your administrator.";

class BiometricOtherUserTest : public BiometricTileTest {
protected:
    void SetUp() override
    {
        BiometricTileTest::SetUp();
        qvsim::setBiometricEnrolment(kStrangerSid, WINBIO_TYPE_FINGERPRINT);
        otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer("password");
    }

    // The tile for anyone, selected and listening.
    kestrov::BiometricOtherUserCredential& listeningForAnyone(
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_LOGON)
    {
        auto& tile = makeBiometricTile<kestrov::BiometricOtherUserCredential>(
            cpus, DeviceType::Fingerprint);
        EXPECT_EQ(passwordDriver().select(), S_OK);
        EXPECT_TRUE(listening());
        EXPECT_TRUE(listeningTaskOver(tile));
        return tile;
    }
};

// Any enrolled user with a stored password signs in, in an unlock too.
TEST_F(BiometricOtherUserTest, AnyEnrolledUserWithAStoredPasswordSignsIn)
{
    install();
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    for (const CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus : {CPUS_UNLOCK_WORKSTATION, CPUS_LOGON}) {
        SCOPED_TRACE(cpus);
        kestrov::BiometricOtherUserCredential& tile = listeningForAnyone(cpus);
        EXPECT_EQ(tile.getUser(), nullptr);
        LPWSTR sid = nullptr;
        EXPECT_EQ(tile.GetUserSid(&sid), S_FALSE);
        EXPECT_EQ(textOf(FieldId::Status), "Log on to: CORP") << "the domain line";
        touch(demoSid_);
        EXPECT_EQ(tile.getUser(), cachedDemo());
        EXPECT_EQ(textOf(FieldId::FingerprintMessage), kHelloDemo);
        ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
        EXPECT_EQ(owner_.autoSubmits().back(), tile.getId());
        EXPECT_FALSE(isShown(FieldId::UsernameText));
        if (cpus == CPUS_LOGON) EXPECT_TRUE(submit(tile, CPUS_LOGON).signedIn());
        else ASSERT_EQ(passwordDriver().deselect(), S_OK);
    }
}

// An enrolled user without a stored password: greeted, sent to the password tile, "Cancel"
// listens for anyone again and drops what was resolved for that user.
TEST_F(BiometricOtherUserTest, AUserWithoutAStoredPasswordIsSentToThePasswordTile)
{
    install();
    kestrov::BiometricOtherUserCredential& tile = listeningForAnyone();
    touch(flow::kAliceSid);
    ASSERT_NE(tile.getUser(), nullptr);
    EXPECT_EQ(tile.getUser()->sid, flow::kAliceSid);
    EXPECT_EQ(textOf(FieldId::UsernameText), kHelloAlice);
    EXPECT_TRUE(isShown(FieldId::UsernameText));
    EXPECT_EQ(textOf(FieldId::FingerprintMessage), kUsePasswordFirst);
    EXPECT_TRUE(notListening());
    EXPECT_FALSE(isShown(FieldId::BiometricAction));
    EXPECT_TRUE(isShown(FieldId::Retry));
    EXPECT_EQ(textOf(FieldId::Retry), kRetryArrow + "Cancel");
    EXPECT_FALSE(tile.hasPendingBackgroundTask());

    tile.getUser()->setLoginFlowStatus(nc::LoginFlow::LoginFlowStatus(
        kPasswordOnly, {}, "", nc::LoginFlow::kCapabilities, 10, false));
    const std::shared_ptr<kestrov::User> alice = tile.getUser();
    EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::Retry)), S_OK);
    EXPECT_EQ(tile.getUser(), nullptr);
    EXPECT_FALSE(alice->getLoginFlowStatus().has_value()) << "her resolution dropped";
    EXPECT_TRUE(listening());
    EXPECT_TRUE(listeningTaskOver(tile));
    EXPECT_EQ(textOf(FieldId::FingerprintMessage), kScanFinger);
}

// A SID the user cache cannot make a user of: the error text with the code's, no user, the link to
// try again.
TEST_F(BiometricOtherUserTest, ASidNobodyKnowsEndsOnTheErrorText)
{
    install();
    StderrCapture capture;
    kestrov::BiometricOtherUserCredential& tile = listeningForAnyone();
    touch(kStrangerSid);
    EXPECT_EQ(tile.getUser(), nullptr);
    const std::string shown = textOf(FieldId::FingerprintMessage);
    EXPECT_EQ(shown.rfind(kNotAvailableTryAgain + "\n", 0), 0u) << shown;
    EXPECT_GT(shown.size(), kNotAvailableTryAgain.size() + 1) << "the code's text follows";
    EXPECT_TRUE(notListening());
    EXPECT_TRUE(reads(FieldId::BiometricAction, kTryAgainLink));
    EXPECT_NE(capture.text().find("Error when validating identified user. Exception caught:"),
              std::string::npos);
    EXPECT_FALSE(kestrov::BiometricCredential::identificationInProgress());
    // The link listens again.
    EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::BiometricAction)), S_OK);
    EXPECT_TRUE(listening());
}

// Deselection takes the identified user's stored password off him; the next selection drops him.
TEST_F(BiometricOtherUserTest, DeselectionClearsThePasswordAndSelectionDropsTheUser)
{
    otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer("2ndfactor");
    install();
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    kestrov::BiometricOtherUserCredential& tile = listeningForAnyone();
    touch(demoSid_);
    ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    ASSERT_FALSE(cachedDemo()->GetPassword().empty());
    ASSERT_EQ(passwordDriver().deselect(), S_OK);
    EXPECT_TRUE(cachedDemo()->GetPassword().empty());
    EXPECT_EQ(tile.getUser(), cachedDemo());
    BOOL autoLogon = 7;  // neither TRUE nor FALSE: LogonUI's value stays as it was
    ASSERT_EQ(tile.SetSelected(&autoLogon), S_OK);
    EXPECT_EQ(autoLogon, 7);
    EXPECT_EQ(tile.getUser(), nullptr);
    EXPECT_TRUE(listening());
    EXPECT_TRUE(listeningTaskOver(tile));
}

// One identification at a time in the process: while the first is held in its account lookup, a
// second tile's identification is dropped; the flag clears when the first ends.
TEST_F(BiometricOtherUserTest, ASecondIdentificationWhileOneIsProcessedIsDropped)
{
    install();
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    kestrov::BiometricCredential& demoTile = makeBiometricTile<kestrov::BiometricCredential>(
        CPUS_LOGON, cachedDemo(), DeviceType::Fingerprint);
    kestrov::BiometricOtherUserCredential& anyone = listeningForAnyone();

    qvsim::holdCalls("LookupAccountSidA");
    ASSERT_EQ(qvsim::touchFingerprint(flow::kAliceSid), 1u);
    ASSERT_TRUE(qvsim::waitUntilHeld("LookupAccountSidA"));
    EXPECT_TRUE(kestrov::BiometricCredential::identificationInProgress());

    // LogonUI moves to demo's tile meanwhile (a tile not selected takes no finger).
    BOOL autoLogon = FALSE;
    ASSERT_EQ(demoTile.SetSelected(&autoLogon), S_OK);
    std::async(std::launch::async, [&] {
        demoTile._identifyOperationCallback(WinBioEvent::UserFound, demoSid_);
    }).get();
    EXPECT_FALSE(demoTile.hasPendingBackgroundTask()) << "dropped";
    EXPECT_TRUE(cachedDemo()->GetPassword().empty());

    qvsim::releaseCalls("LookupAccountSidA");
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_FALSE(kestrov::BiometricCredential::identificationInProgress());
    ASSERT_NE(anyone.getUser(), nullptr);
    EXPECT_EQ(anyone.getUser()->sid, flow::kAliceSid);

    // Now the second tile's identification goes through.
    demoTile._identifyOperationCallback(WinBioEvent::UserFound, demoSid_);
    EXPECT_EQ(cachedDemo()->GetPassword().view(), wide(kDemoPasswordWide).view());
    EXPECT_TRUE(eventually([&] { return !demoTile.hasPendingBackgroundTask(); }));
}

// A logon handed out for demo counts for demo only: once the tile is selected again and another
// enrolled finger (alice's) makes her its user, a success reported then is demo's (his last user,
// his success at the server) and books nothing for alice (no stamp, no kept password rewritten).
// Then alice's own logon, handed out for her, books for her alone.
TEST_F(BiometricOtherUserTest, ALogonHandedOutBeforeAnotherFingerBooksForItsOwnAccount)
{
    const std::u16string alicePassword = u"Alice-Pa55word";
    qvsim::addDomainAccount({"CORP", "alice", "alice@corp.example.com", flow::kAliceSid,
                             flow::kAliceDn, "Alice-Pa55word"});
    alice_.adaptiveAnswer = flow::adaptiveAnswer("password");
    install({{"version", "v2"}, {"mfa_bypass_interval", 60}, {"password_bypass_interval", 0}});
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    storeDemoPassword(flow::kAliceSid, alicePassword);
    kestrov::BiometricOtherUserCredential& tile = listeningForAnyone();
    touch(demoSid_);
    ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    ASSERT_EQ(tile.getUser(), cachedDemo());
    ScriptedStatusSink status;
    ASSERT_EQ(passwordDriver().connect(&status), S_OK);
    const qvlogonui::SerializationAnswer demos = passwordDriver().getSerialization();
    ASSERT_EQ(demos.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    ASSERT_TRUE(demos.blockHandedOut) << "demo's logon";

    ASSERT_EQ(passwordDriver().select(), S_OK);
    EXPECT_TRUE(listening());
    EXPECT_TRUE(listeningTaskOver(tile));
    touch(flow::kAliceSid);
    ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    ASSERT_NE(tile.getUser(), nullptr);
    ASSERT_EQ(tile.getUser()->sid, flow::kAliceSid);

    const auto booked = [&] {
        std::vector<std::string> results;
        for (const auto& record : server_->requests())
            if (record.endpoint == qvtestidp::Endpoint::Authenticated)
                results.push_back(record.request.body);
        return results;
    };
    const auto lastUser = [] {
        try {
            return nc::Preferences().GetLastAuthenticatedUserSid();
        } catch (const nc::Exception&) {
            return std::string();
        }
    };
    {
        StderrCapture capture;
        LPWSTR text = nullptr;
        CREDENTIAL_PROVIDER_STATUS_ICON icon = CPSI_NONE;
        EXPECT_EQ(tile.ReportResult(0, 0, &text, &icon), S_OK);
        EXPECT_EQ(text, nullptr);
        CoTaskMemFree(text);
        EXPECT_EQ(capture.text().find("Unexpected logon result"), std::string::npos);
    }
    EXPECT_FALSE(nc::Preferences(flow::kAliceSid).exists("last_tick_count"))
        << "alice's MFA bypass stamp";
    EXPECT_FALSE(nc::Preferences(flow::kAliceSid).exists("last_password_login_tick"))
        << "alice's password bypass stamp";
    EXPECT_EQ(lastUser(), demoSid_) << "demo's logon books demo as the last user";
    EXPECT_EQ(kestrov::ncryptutil::LoadUserBiometricSecret(demoSid_).view(),
              wide(kDemoPasswordWide).view())
        << "demo's kept password rewritten";
    EXPECT_EQ(kestrov::ncryptutil::LoadUserBiometricSecret(flow::kAliceSid).view(),
              wide(alicePassword).view())
        << "alice's kept password rewritten";
    const std::vector<std::string> demoResults = booked();
    ASSERT_EQ(demoResults.size(), 1u) << "demo's success at the server";
    const nlohmann::json demoResult = nlohmann::json::parse(demoResults.front());
    EXPECT_EQ(demoResult.value("user_id", ""), "demo") << demoResults.front();
    EXPECT_EQ(demoResult.value("authenticated", ""), "success") << demoResults.front();
    // The tile is still alice's, untouched by demo's result.
    ASSERT_NE(tile.getUser(), nullptr);
    EXPECT_EQ(tile.getUser()->sid, flow::kAliceSid);

    // The ordinary case beside it: alice's own logon books for her.
    EXPECT_TRUE(submit(tile, CPUS_LOGON).signedIn());
    EXPECT_EQ(lastUser(), flow::kAliceSid);
    const std::vector<std::string> results = booked();
    ASSERT_EQ(results.size(), 2u);
    const nlohmann::json result = nlohmann::json::parse(results.back());
    EXPECT_EQ(result.value("user_id", ""), "alice") << results.back();
    EXPECT_EQ(result.value("authenticated", ""), "success") << results.back();
}

// Before a finger named anybody the links that act for a user do nothing: no load, no submit, no
// change of the grace-period choice, and the tile keeps listening for anyone.
TEST_F(BiometricOtherUserTest, LinksForAUserDoNothingBeforeAFingerNamesOne)
{
    install();
    kestrov::BiometricOtherUserCredential& tile = listeningForAnyone();
    const bool skipGrace = nc::getEnvironment().skipGraceValidation.load();
    for (const FieldId id : {FieldId::CustomSubmit, FieldId::GracePeriodCommand,
                             FieldId::RedirectLink, FieldId::SuggestFirstLoginButton}) {
        SCOPED_TRACE(toIndex(id));
        EXPECT_EQ(tile.CommandLinkClicked(toIndex(id)), S_OK);
        EXPECT_FALSE(tile.hasPendingBackgroundTask());
        EXPECT_EQ(tile.getUser(), nullptr);
    }
    EXPECT_TRUE(owner_.autoSubmits().empty());
    EXPECT_EQ(nc::getEnvironment().skipGraceValidation.load(), skipGrace);
    EXPECT_TRUE(listening());
    EXPECT_FALSE(kestrov::BiometricCredential::identificationInProgress());
}

}  // namespace
}  // namespace qvtest::mfa
