// demo's fingerprint and face tiles: the texts of each mode, the selection with and without a
// stored password, identifications by the simulated framework (demo, another enrolled user, an
// unknown finger, faces coming and going), the password from storage carried to the simulated
// LSA, the failures of the storage and of the device, the kept password that Windows refused, and
// the change-password state.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devices/biometrics/enrolment.h"
#include "platform/lsa_logon.h"
#include "platform/sim/lsa.h"
#include "platform/sim/machine.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "storage/ncrypt/biometric_secret.h"
#include "tests/credentials/biometric_tile_fixture.h"
#include "tests/support/raised.h"
#include "tests/support/steady_clock_driver.h"
#include "tiles/ui_manager.h"

namespace qvtest::mfa {
namespace {

constexpr NTSTATUS kPasswordMustChange = static_cast<NTSTATUS>(0xC0000224u);
const std::string kLaunchLine =
    "Launching background task: BiometricCredential::_startBiometricListening";

class BiometricCredentialTest : public BiometricTileTest {
protected:
    // The server's answer for demo's login flow ("password" or "2ndfactor"), then the machine.
    void installFor(const std::string& action)
    {
        otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer(action);
        install();
    }
    int countLines(const StderrCapture& capture, const std::string& text)
    {
        int count = 0;
        for (const auto& line : lines(capture))
            if (line.text == text) ++count;
        return count;
    }
    // demo identified on his fingerprint tile with `stored` kept for him, the load over.
    template <typename Tile = kestrov::BiometricCredential>
    Tile& identifiedDemo(const std::u16string& stored = kDemoPasswordWide,
                         CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = CPUS_LOGON)
    {
        storeDemoPassword(demoSid_, stored);
        Tile& tile = listeningDemoTile<Tile>(DeviceType::Fingerprint, cpus);
        touch(demoSid_);
        EXPECT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
        return tile;
    }
};

// Each mode has its title, picture, method, prompt and device error; any other value the generic
// ones.
TEST_F(BiometricCredentialTest, EachModeHasItsTextsPictureAndMethod)
{
    struct Case {
        const char* name;
        DeviceType mode;
        int title;
        UINT image;
        nc::LastUsedAuthenticationMethod method;
        std::string titleText;
        std::string prompt;
        std::string deviceError;
    };
    const std::vector<Case> cases = {
        {"fingerprint", DeviceType::Fingerprint, 100, 120, nc::kBiometricFingerprint,
         "Fingerprint", kScanFinger, kFingerprintDeviceError},
        {"face", DeviceType::Facial, 99, 121, nc::kBiometricFacial, "Face", kLookAtCamera,
         kWarning + "Couldn't turn on the camera.\nPlease select another credential"},
        {"any other", static_cast<DeviceType>(7), 98, 120, nc::kBiometricFingerprint, "Biometric",
         "", kWarning + "Couldn't turn on the biometric devices.\nPlease select another credential"},
    };
    installFor("password");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kestrov::BiometricCredential& tile =
            makeBiometricTile<kestrov::BiometricCredential>(CPUS_LOGON, cachedDemo(), c.mode);
        EXPECT_EQ(tile._getTitleMessageId(), c.title);
        EXPECT_EQ(tile._getTileImageId(), c.image);
        EXPECT_EQ(tile.getAuthMethod(), c.method);
        EXPECT_EQ(textOf(FieldId::Title), c.titleText);
        EXPECT_EQ(tile._setDefaultBiometricMessage(), S_OK);
        EXPECT_EQ(textOf(FieldId::FingerprintMessage), c.prompt);
        tile._showBiometricDeviceError();
        EXPECT_EQ(textOf(FieldId::Status), c.deviceError);
        EXPECT_FALSE(isShown(FieldId::Retry));
        EXPECT_EQ(tile._getRetryButtonTitle(), nc::utf8ToWide(kRetryArrow + "Try again..."));
    }
}

// Without a stored password the tile sends the user to the password tile and opens nothing.
TEST_F(BiometricCredentialTest, SelectionWithoutAStoredPasswordAsksForThePasswordFirst)
{
    installFor("password");
    kestrov::BiometricCredential& tile = makeBiometricTile<kestrov::BiometricCredential>(
        CPUS_LOGON, cachedDemo(), DeviceType::Fingerprint);
    owner_.refreshEnabled = false;
    ASSERT_EQ(passwordDriver().select(), S_OK);
    EXPECT_EQ(textOf(FieldId::FingerprintMessage), kUsePasswordFirst);
    EXPECT_FALSE(isShown(FieldId::BiometricAction));
    EXPECT_TRUE(qvsim::biometricSessionOpens().empty());
    EXPECT_EQ(tile.listeningTaskStatus(), 0);
    EXPECT_TRUE(owner_.refreshEnabled.load());
    EXPECT_EQ(tile.SetSelected(nullptr), E_INVALIDARG);
}

// With one: auto-logon off, the waiting text, then the prompt of the mode; the user's password
// cleared; a second start while the first runs starts nothing.
TEST_F(BiometricCredentialTest, SelectionWithAStoredPasswordListens)
{
    installFor("password");
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    for (const auto& [mode, prompt] : {std::pair{DeviceType::Fingerprint, kScanFinger},
                                       std::pair{DeviceType::Facial, kLookAtCamera}}) {
        SCOPED_TRACE(prompt);
        cachedDemo()->SetPassword(wide(u"left-by-another-tile"));
        owner_.refreshEnabled = false;
        kestrov::BiometricCredential& tile = listeningDemoTile(mode);
        EXPECT_EQ(passwordDriver().autoLogon(), std::optional<bool>(false));
        EXPECT_TRUE(sentTo(FieldId::FingerprintMessage, kWaitingForDevice));
        EXPECT_TRUE(reads(FieldId::FingerprintMessage, prompt));
        EXPECT_TRUE(isShown(FieldId::FingerprintMessage));
        EXPECT_TRUE(cachedDemo()->GetPassword().empty());
        EXPECT_TRUE(owner_.refreshEnabled.load());
        EXPECT_FALSE(tile.hasPendingBackgroundTask()) << "no load on selection";
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
        EXPECT_TRUE(notListening(mode));
    }
}

// A second start while the task runs launches no second task: the running one listens for it.
TEST_F(BiometricCredentialTest, ASecondStartWhileTheListeningTaskRunsIsServedByThatTask)
{
    installFor("password");
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    StderrCapture capture;
    kestrov::BiometricCredential& tile = listeningDemoTile();
    // The next start must first stop the listening session, whose close the test holds.
    qvsim::holdBiometricCloseCompletions();
    tile._startBiometricOnBackground();
    ASSERT_TRUE(eventually([] { return qvsim::heldBiometricCloseCompletions() == 1; }));
    EXPECT_EQ(tile.listeningTaskStatus(), 1);
    tile._startBiometricOnBackground();
    EXPECT_EQ(countLines(capture, "Start biometric listening task already running: it listens"
                                  " for the newest attempt that asked"),
              1);
    qvsim::releaseBiometricCloseCompletions();
    EXPECT_TRUE(listeningTaskOver(tile));
    EXPECT_TRUE(listening());
    EXPECT_EQ(countLines(capture, kLaunchLine), 2);
    EXPECT_EQ(countLines(capture,
                         "A listening start was asked while the task ran: it listens for it"),
              1);
    EXPECT_TRUE(reads(FieldId::FingerprintMessage, kScanFinger));
}

// demo's finger: listening stops, the greeting, the password from storage, the load; for a
// password-only status one auto-submit of this tile, and the logon carries the stored password.
TEST_F(BiometricCredentialTest, DemosFingerSignsHimInWithTheStoredPassword)
{
    installFor("password");
    kestrov::BiometricCredential& tile = identifiedDemo();
    EXPECT_TRUE(notListening());
    EXPECT_EQ(textOf(FieldId::FingerprintMessage), kHelloDemo);
    EXPECT_FALSE(isShown(FieldId::BiometricAction));
    EXPECT_EQ(cachedDemo()->GetPassword().view(), wide(kDemoPasswordWide).view());
    EXPECT_TRUE(tile._isFirstFactorCompleted());
    EXPECT_FALSE(isShown(FieldId::Password));
    EXPECT_EQ(owner_.autoSubmits(), std::vector<std::string>{tile.getId()});
    EXPECT_TRUE(submit(tile, CPUS_LOGON).signedIn());
}

// demo's finger already on the reader when the tile starts listening: its result comes before the
// start returns; the greeting and the sign-in stand, not the listening screen or a device error.
TEST_F(BiometricCredentialTest, AFingerAlreadyOnTheReaderIsGreetedAndSignsIn)
{
    installFor("password");
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    qvsim::fingerOnReaderAtNextIdentify(demoSid_);
    kestrov::BiometricCredential& tile = makeBiometricTile<kestrov::BiometricCredential>(
        CPUS_LOGON, cachedDemo(), DeviceType::Fingerprint);
    ASSERT_EQ(passwordDriver().select(), S_OK);
    ASSERT_TRUE(listeningTaskOver(tile));
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    EXPECT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY), 0u)
        << "the finger was read as the identification started";
    EXPECT_EQ(textOf(FieldId::FingerprintMessage), kHelloDemo);
    EXPECT_NE(textOf(FieldId::Status), kFingerprintDeviceError);
    EXPECT_FALSE(isShown(FieldId::BiometricAction));
    EXPECT_EQ(cachedDemo()->GetPassword().view(), wide(kDemoPasswordWide).view());
    EXPECT_EQ(owner_.autoSubmits(), std::vector<std::string>{tile.getId()});
    EXPECT_TRUE(submit(tile, CPUS_LOGON).signedIn());
}

// A status that asks for a second factor: no auto-submit, the lists shown, and the user's Submit
// carries the stored password.
TEST_F(BiometricCredentialTest, ASecondFactorStatusWaitsForTheUsersSubmit)
{
    installFor("2ndfactor");
    kestrov::BiometricCredential& tile = identifiedDemo();
    EXPECT_TRUE(owner_.autoSubmits().empty());
    EXPECT_TRUE(isShown(FieldId::SecondFactorMethods));
    EXPECT_FALSE(field(FieldId::SecondFactorMethods).items.empty());
    const SignIn signIn = submit(tile, CPUS_LOGON);
    ASSERT_TRUE(signIn.lsa.has_value());
    EXPECT_TRUE(signIn.signedIn()) << "the stored password reached the LSA";
}

// Another enrolled user: the message of the scenario, listening stopped, the link to try again,
// which restarts listening on LogonUI's thread; the listening screen does not show the link, and
// a click on it then changes nothing.
TEST_F(BiometricCredentialTest, AnotherUsersFingerIsRefusedAndTheLinkRestarts)
{
    installFor("password");
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    for (const auto& [cpus, text] :
         {std::pair{CPUS_LOGON, kDidNotMatch},
          std::pair{CPUS_UNLOCK_WORKSTATION, kOnlySignedInUser}}) {
        SCOPED_TRACE(text);
        kestrov::BiometricCredential& tile = listeningDemoTile(DeviceType::Fingerprint, cpus);
        touch(flow::kAliceSid);
        EXPECT_EQ(textOf(FieldId::FingerprintMessage), text);
        EXPECT_TRUE(notListening());
        EXPECT_TRUE(reads(FieldId::BiometricAction, kTryAgainLink));
        EXPECT_TRUE(isShown(FieldId::BiometricAction));
        EXPECT_FALSE(tile.hasPendingBackgroundTask());
        EXPECT_TRUE(cachedDemo()->GetPassword().empty());

        EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::BiometricAction)), S_OK);
        EXPECT_TRUE(listening()) << "restarted at once";
        EXPECT_EQ(textOf(FieldId::FingerprintMessage), kScanFinger);

        EXPECT_FALSE(isShown(FieldId::BiometricAction));
        EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::BiometricAction)), S_OK);
        EXPECT_TRUE(listening()) << "a link the tile does not show stopped it";
        EXPECT_EQ(textOf(FieldId::FingerprintMessage), kScanFinger);
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
    }
}

// An unknown finger: message 139 and the identification goes on.
TEST_F(BiometricCredentialTest, AnUnknownFingerAsksAgain)
{
    installFor("password");
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    kestrov::BiometricCredential& tile = listeningDemoTile();
    touch("");
    EXPECT_EQ(textOf(FieldId::FingerprintMessage), kNotRecognized);
    EXPECT_TRUE(listening());
    touch(demoSid_);
    EXPECT_EQ(textOf(FieldId::FingerprintMessage), kHelloDemo);
    EXPECT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
}

// Faces: arrival and tracking are shown; a departure, or ten seconds of the steady clock with
// nobody in view, stop recognition and offer the link.
TEST_F(BiometricCredentialTest, FacesComingAndGoingAreShown)
{
    installFor("password");
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    const std::string couldNotRecognize = kCrossMark + " " + kEye + "Couldn't recognize you.";
    for (const bool depart : {true, false}) {
        SCOPED_TRACE(depart ? "departure" : "time-out");
        qvsim::setSteadyClock(1000 * SECOND);
        listeningDemoTile(DeviceType::Facial);
        ASSERT_TRUE(reads(FieldId::FingerprintMessage, kLookAtCamera));
        if (depart) {
            ASSERT_EQ(qvsim::raisePresenceChange(WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE), 1u);
            EXPECT_TRUE(reads(FieldId::FingerprintMessage, kEye + "Looking for you.."));
            ASSERT_EQ(qvsim::raisePresenceChange(WINBIO_PRESENCE_CHANGE_TYPE_TRACK), 1u);
            EXPECT_TRUE(reads(FieldId::FingerprintMessage, kEye + "Making sure it's you..."));
            ASSERT_EQ(qvsim::raisePresenceChange(WINBIO_PRESENCE_CHANGE_TYPE_DEPART), 1u);
        } else {
            qvsim::advanceSteadyClock(10 * SECOND);
        }
        EXPECT_TRUE(reads(FieldId::FingerprintMessage, couldNotRecognize));
        EXPECT_TRUE(reads(FieldId::BiometricAction, kTryAgainLink));
        EXPECT_TRUE(notListening(DeviceType::Facial));
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
        qvsim::useRealSteadyClock();
    }
}

// A SID text that is no SID: message 139; a fingerprint tile listens again through its listening
// task (the caller's thread is not kept waiting), a face tile only shows the message.
TEST_F(BiometricCredentialTest, AnInvalidSidTextAsksAgain)
{
    installFor("password");
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    for (const DeviceType mode : {DeviceType::Fingerprint, DeviceType::Facial}) {
        SCOPED_TRACE(static_cast<int>(mode));
        StderrCapture capture;
        kestrov::BiometricCredential& tile = listeningDemoTile(mode);
        tile._identifyOperationCallback(WinBioEvent::UserFound, "not-a-sid");
        EXPECT_TRUE(sentTo(FieldId::FingerprintMessage, "couldn't be recognized"));
        if (mode == DeviceType::Fingerprint) {
            EXPECT_TRUE(eventually([&] { return countLines(capture, kLaunchLine) == 2; }));
            EXPECT_TRUE(listeningTaskOver(tile));
            EXPECT_TRUE(listening(mode));
            EXPECT_TRUE(reads(FieldId::FingerprintMessage, kScanFinger));
        } else {
            EXPECT_EQ(countLines(capture, kLaunchLine), 1);
            EXPECT_EQ(textOf(FieldId::FingerprintMessage), kNotRecognized);
        }
        EXPECT_FALSE(sentTo(FieldId::Status, "Couldn't turn on"));
        EXPECT_FALSE(kestrov::BiometricCredential::identificationInProgress());
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
    }
}

// What can go wrong between the identification and the load. A row gone meanwhile (Windows
// refused the password it held) is an account without a kept password.
TEST_F(BiometricCredentialTest, TheStoredPasswordFailingEndsOnAnErrorScreen)
{
    struct Case {
        const char* name;
        std::function<void(const std::string& sid)> breakIt;
        std::string fingerprintText;  // empty: the error screen with Retry
    };
    const std::vector<Case> cases = {
        {"the row gone", [](const std::string& sid) { deleteStoredPassword(sid); },
         kUsePasswordFirst},
        {"an empty password",
         [](const std::string& sid) { storeDemoPassword(sid, u""); }, kNotAvailable},
        {"NCryptUnprotectSecret failing",
         [](const std::string&) { qvsim::injectFailure("NCryptUnprotectSecret", 0x8009000Bu); },
         ""},
    };
    installFor("password");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storeDemoPassword(demoSid_, kDemoPasswordWide);
        kestrov::BiometricCredential& tile = listeningDemoTile();
        c.breakIt(demoSid_);
        touch(demoSid_);
        if (c.fingerprintText.empty()) {
            EXPECT_EQ(textOf(FieldId::Status).rfind(kWarning, 0), 0u);
            EXPECT_GT(textOf(FieldId::Status).size(), kWarning.size());
            EXPECT_TRUE(isShown(FieldId::Status));
            EXPECT_TRUE(isShown(FieldId::Retry));
        } else {
            EXPECT_EQ(textOf(FieldId::FingerprintMessage), c.fingerprintText);
            EXPECT_FALSE(isShown(FieldId::BiometricAction));
        }
        EXPECT_TRUE(cachedDemo()->GetPassword().empty());
        EXPECT_FALSE(tile.hasPendingBackgroundTask()) << "nothing loaded";
        EXPECT_FALSE(kestrov::BiometricCredential::identificationInProgress());
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
    }
    // The text of the failure's code.
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    listeningDemoTile();
    qvsim::injectFailure("NCryptUnprotectSecret", 0x8009000Bu);
    touch(demoSid_);
    EXPECT_EQ(textOf(FieldId::Status),
              kWarning + kestrov::Credential::translateStatus(static_cast<int>(0x8009000Bu)));
}

// A device that cannot be opened or started: the device error, no Retry, no second factors.
TEST_F(BiometricCredentialTest, ADeviceThatCannotStartShowsTheDeviceError)
{
    installFor("password");
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    for (const char* function : {"WinBioAsyncOpenSession", "WinBioIdentify"}) {
        SCOPED_TRACE(function);
        qvsim::injectFailure(function, static_cast<std::uint32_t>(E_ACCESSDENIED));
        kestrov::BiometricCredential& tile = makeBiometricTile<kestrov::BiometricCredential>(
            CPUS_LOGON, cachedDemo(), DeviceType::Fingerprint);
        ASSERT_EQ(passwordDriver().select(), S_OK);
        EXPECT_TRUE(reads(FieldId::Status, kFingerprintDeviceError));
        EXPECT_FALSE(isShown(FieldId::Retry));
        EXPECT_TRUE(tile._capabilityTableSnapshot().rows.empty());
        EXPECT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY), 0u);
        ASSERT_TRUE(listeningTaskOver(tile));
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
    }
}

// A previous stop whose close never comes within 10 seconds of the steady clock: the device
// error; the late completion, once released, touches nothing of the finished wait.
TEST_F(BiometricCredentialTest, APreviousStopThatNeverEndsGivesUpAfterTenSeconds)
{
    installFor("password");
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    StderrCapture capture;
    kestrov::BiometricCredential& tile = listeningDemoTile();
    qvsim::setSteadyClock(1000 * SECOND);
    qvsim::holdBiometricCloseCompletions();
    tile._startBiometricOnBackground();
    ASSERT_TRUE(eventually([] { return qvsim::heldBiometricCloseCompletions() == 1; }));
    // A second at a time: the wait may begin a little after the close was asked for, so it ends
    // after ten steps or later, never before.
    int seconds = 0;
    while (seconds < 30 && !eventually([&] { return tile.listeningTaskStatus() == 2; },
                                       REACTION_TIME)) {
        qvsim::advanceSteadyClock(SECOND);
        ++seconds;
    }
    ASSERT_TRUE(listeningTaskOver(tile));
    EXPECT_GE(seconds, 10);
    EXPECT_TRUE(has(lines(capture), "ERROR", "Previous biometric recognition stop action timeout..."));
    EXPECT_EQ(textOf(FieldId::Status), kFingerprintDeviceError);
    qvsim::releaseBiometricCloseCompletions();
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_EQ(textOf(FieldId::Status), kFingerprintDeviceError);
}

// Windows refusing the stored password after the second factor: the user must sign in once with
// the new password.
TEST_F(BiometricCredentialTest, AStalePasswordRefusedByWindowsAsksForTheNewOne)
{
    installFor("2ndfactor");
    kestrov::BiometricCredential& tile = identifiedDemo(u"Old-Pa55word");
    const SignIn signIn = submit(tile, CPUS_LOGON);
    ASSERT_TRUE(signIn.lsa.has_value());
    EXPECT_EQ(signIn.lsa->status, STATUS_LOGON_FAILURE);
    ASSERT_TRUE(signIn.result.has_value());
    EXPECT_EQ(firstLine(signIn.result->text),
              "You have recently changed your password.\nPlease sign into this device with your "
              "new password to enable biometric login.");
    EXPECT_EQ(signIn.result->icon, CPSI_ERROR);
}

// ---- A kept password that Windows refused -------------------------------------------------------

const std::u16string kOldPasswordWide = u"Old-Pa55word";
const std::u16string kAlicePasswordWide = u"Alice-Pa55word";
const std::string kChangedPasswordText =
    "You have recently changed your password.\nPlease sign into this device with your new "
    "password to enable biometric login.";
constexpr NTSTATUS kAccountLockedOut = static_cast<NTSTATUS>(0xC0000234u);

class RefusedKeptPasswordTest : public BiometricCredentialTest {
protected:
    // demo asked for his push, alice (with her Windows password) let in with hers alone; demo
    // keeps a password that is no longer his, alice her own.
    void installAndKeepPasswords()
    {
        qvsim::addDomainAccount({"CORP", "alice", "alice@corp.example.com", flow::kAliceSid,
                                 flow::kAliceDn, "Alice-Pa55word"});
        alice_.adaptiveAnswer = flow::adaptiveAnswer("password");
        installFor("2ndfactor");
        keepPasswords();
    }
    void keepPasswords()
    {
        storeDemoPassword(demoSid_, kOldPasswordWide);
        storeDemoPassword(flow::kAliceSid, kAlicePasswordWide);
    }

    // The password kept for `sid`; none without a row.
    static std::optional<std::u16string> keptPassword(const std::string& sid)
    {
        try {
            return std::u16string(kestrov::ncryptutil::LoadUserBiometricSecret(sid).view());
        } catch (const nc::Exception& e) {
            EXPECT_EQ(e.getCode(), 1135) << e.what();
            return std::nullopt;
        }
    }
    void expectAlicesKeptPasswordAndDemosEnrolment()
    {
        EXPECT_TRUE(keptPassword(flow::kAliceSid) == kAlicePasswordWide)
            << "alice's kept password was touched";
        EXPECT_TRUE(biometrics::winbio::IsUserEnrolled(demoSid_)) << "demo's finger unenrolled";
        EXPECT_TRUE(biometrics::winbio::IsUserEnrolled(flow::kAliceSid));
    }

    // The tile for anyone, selected and listening.
    kestrov::BiometricOtherUserCredential& listeningForAnyone()
    {
        auto& tile = makeBiometricTile<kestrov::BiometricOtherUserCredential>(
            CPUS_LOGON, DeviceType::Fingerprint);
        EXPECT_EQ(passwordDriver().select(), S_OK);
        EXPECT_TRUE(listening());
        EXPECT_TRUE(listeningTaskOver(tile));
        return tile;
    }
    // `sid`'s finger on the listening tile, whose load then ended.
    void identified(kestrov::BiometricCredential& tile, const std::string& sid)
    {
        touch(sid);
        EXPECT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    }

    // Connect and GetSerialization of the latest tile, which hands demo's logon out; Windows'
    // answer is the test's to report.
    void handOut()
    {
        ScriptedStatusSink status;
        ASSERT_EQ(passwordDriver().connect(&status), S_OK);
        const qvlogonui::SerializationAnswer answer = passwordDriver().getSerialization();
        ASSERT_EQ(answer.response, CPGSR_RETURN_CREDENTIAL_FINISHED)
            << answer.statusText.value_or("");
        ASSERT_TRUE(answer.blockHandedOut);
        lastBlock_ = answer;
    }
    // What the simulated LSA says of the block handed out last.
    qvlogonui::LsaOutcome lsaAnswer()
    {
        std::vector<std::uint8_t> block = lastBlock_.block;
        return qvlogonui::handToLsa(block.data(), lastBlock_.size, lastBlock_.package, CPUS_LOGON);
    }

    // demo's next finger, on a fingerprint tile of his and on the tile for anyone: no password is
    // kept for him, both send him to his password tile, and a submit hands nothing out.
    void expectDemosNextFingerSendsNothing()
    {
        kestrov::BiometricCredential& own = makeBiometricTile<kestrov::BiometricCredential>(
            CPUS_LOGON, cachedDemo(), DeviceType::Fingerprint);
        ASSERT_EQ(passwordDriver().select(), S_OK);
        EXPECT_EQ(textOf(FieldId::FingerprintMessage), kUsePasswordFirst);
        EXPECT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY), 0u)
            << "his fingerprint tile listens";
        EXPECT_FALSE(submit(own, CPUS_LOGON).lsa.has_value()) << "a logon was handed out";
        ASSERT_EQ(passwordDriver().deselect(), S_OK);

        kestrov::BiometricOtherUserCredential& anyone = listeningForAnyone();
        touch(demoSid_);
        EXPECT_EQ(textOf(FieldId::FingerprintMessage), kUsePasswordFirst);
        EXPECT_FALSE(anyone.hasPendingBackgroundTask()) << "a load started";
        EXPECT_TRUE(cachedDemo()->GetPassword().empty());
        EXPECT_FALSE(submit(anyone, CPUS_LOGON).lsa.has_value()) << "a logon was handed out";
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
    }

    qvlogonui::SerializationAnswer lastBlock_;
};

// demo's kept password, which Windows refuses at his finger on either tile: message 138 on that
// screen, and the password leaves storage, so that no later finger of his sends it again. alice's
// kept password and the enrolments of both stay.
TEST_F(RefusedKeptPasswordTest, AKeptPasswordWindowsRefusedIsNeverSentAgain)
{
    installAndKeepPasswords();
    for (const bool forAnyone : {false, true}) {
        SCOPED_TRACE(forAnyone ? "the tile for anyone" : "demo's fingerprint tile");
        keepPasswords();
        kestrov::BiometricCredential& tile =
            forAnyone ? static_cast<kestrov::BiometricCredential&>(listeningForAnyone())
                      : listeningDemoTile();
        identified(tile, demoSid_);
        qvsim::clearLsaCalls();
        const SignIn refused = submit(tile, CPUS_LOGON);
        ASSERT_TRUE(refused.lsa.has_value());
        EXPECT_EQ(refused.lsa->status, STATUS_LOGON_FAILURE);
        ASSERT_TRUE(refused.result.has_value());
        EXPECT_EQ(firstLine(refused.result->text), kChangedPasswordText);
        EXPECT_EQ(keptPassword(demoSid_), std::nullopt) << "the refused password is still kept";
        expectAlicesKeptPasswordAndDemosEnrolment();
        ASSERT_EQ(passwordDriver().deselect(), S_OK);

        qvsim::clearLsaCalls();
        expectDemosNextFingerSendsNothing();
        EXPECT_TRUE(qvsim::lsaCalls().empty());
    }
}

// Only Windows saying that the password is wrong drops it. A locked or disabled account says
// nothing of the password, which stays for when the account may sign in again; the logon of a
// refused push carries a random password, not the kept one.
TEST_F(RefusedKeptPasswordTest, OnlyAWrongPasswordDropsTheKeptOne)
{
    struct Case {
        const char* name;
        bool pushDenied;
        // Windows' answer; none: the simulated LSA's own.
        std::optional<std::pair<NTSTATUS, NTSTATUS>> answer;
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"the LSA refusing the password", false, std::nullopt, true},
        {"a wrong password as the status", false, std::pair{STATUS_WRONG_PASSWORD, 0}, true},
        {"an account locked out", false, std::pair{kAccountLockedOut, 0}, false},
        {"a disabled account",
         false, std::pair{STATUS_ACCOUNT_RESTRICTION, STATUS_ACCOUNT_DISABLED}, false},
        {"a refused push's logon", true, std::nullopt, false},
    };
    installAndKeepPasswords();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keepPasswords();
        kestrov::BiometricCredential& tile = listeningDemoTile();
        identified(tile, demoSid_);
        if (c.pushDenied) {
            qvtestserver::Answer denied;
            denied.headers = {{"Content-Type", "application/json"}};
            denied.body = R"({"status":"success","message":"DENIED"})";
            server_->setEndpointAnswer(qvtestidp::Endpoint::PushPoll, denied, 1);
        }
        handOut();
        const qvlogonui::LsaOutcome lsa = lsaAnswer();
        EXPECT_NE(lsa.status, 0);
        const auto [status, substatus] = c.answer.value_or(std::pair{lsa.status, lsa.subStatus});
        EXPECT_EQ(report(tile, status, substatus).hr, S_OK);
        EXPECT_EQ(keptPassword(demoSid_).has_value(), !c.dropped);
        if (!c.dropped) EXPECT_TRUE(keptPassword(demoSid_) == kOldPasswordWide);
        expectAlicesKeptPasswordAndDemosEnrolment();
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
    }
}

// Windows' refusal comes after the tile went on: a new selection of demo's fingerprint tile, or
// alice's finger on the tile for anyone. It is about demo's logon: his kept password goes (his
// next finger on the tile, which listens again, sends him to his password tile), alice's attempt
// goes on untouched and signs her in. A password demo's password sign-in kept meanwhile is not
// the one refused, and stays.
TEST_F(RefusedKeptPasswordTest, ARefusalHeldBackDropsOnlyTheRefusedAccountsKeptPassword)
{
    enum class Meanwhile { NewSelection, AlicesFinger, PasswordKeptAnew };
    struct Case {
        const char* name;
        Meanwhile meanwhile;
    };
    const std::vector<Case> cases = {
        {"a new selection of demo's fingerprint tile", Meanwhile::NewSelection},
        {"alice's finger on the tile for anyone", Meanwhile::AlicesFinger},
        {"a password sign-in kept demo's new password", Meanwhile::PasswordKeptAnew},
    };
    installAndKeepPasswords();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keepPasswords();
        const bool forAnyone = c.meanwhile == Meanwhile::AlicesFinger;
        kestrov::BiometricCredential& tile =
            forAnyone ? static_cast<kestrov::BiometricCredential&>(listeningForAnyone())
                      : listeningDemoTile();
        identified(tile, demoSid_);
        handOut();
        const qvlogonui::LsaOutcome lsa = lsaAnswer();
        ASSERT_EQ(lsa.status, STATUS_LOGON_FAILURE);

        switch (c.meanwhile) {
        case Meanwhile::NewSelection:
            ASSERT_EQ(passwordDriver().deselect(), S_OK);
            ASSERT_EQ(passwordDriver().select(), S_OK);
            ASSERT_TRUE(listening()) << "demo's password is still kept as the tile is selected";
            ASSERT_TRUE(listeningTaskOver(tile));
            break;
        case Meanwhile::AlicesFinger:
            ASSERT_EQ(passwordDriver().select(), S_OK);
            ASSERT_TRUE(listening());
            ASSERT_TRUE(listeningTaskOver(tile));
            identified(tile, flow::kAliceSid);
            ASSERT_NE(tile.getUser(), nullptr);
            ASSERT_EQ(tile.getUser()->sid, flow::kAliceSid);
            break;
        case Meanwhile::PasswordKeptAnew:
            storeDemoPassword(demoSid_, kDemoPasswordWide);
            break;
        }
        const Reported reported = report(tile, lsa.status, lsa.subStatus);
        EXPECT_EQ(reported.hr, S_OK);
        if (c.meanwhile == Meanwhile::PasswordKeptAnew) {
            EXPECT_EQ(firstLine(reported.text), kChangedPasswordText) << "the same attempt";
            EXPECT_TRUE(keptPassword(demoSid_) == kDemoPasswordWide)
                << "the password kept since was dropped";
        } else {
            EXPECT_EQ(reported.text, "") << "the new attempt's screen was changed";
            EXPECT_EQ(keptPassword(demoSid_), std::nullopt) << "the refused password is kept";
        }
        expectAlicesKeptPasswordAndDemosEnrolment();

        if (c.meanwhile == Meanwhile::NewSelection) {
            qvsim::clearLsaCalls();
            touch(demoSid_);
            EXPECT_EQ(textOf(FieldId::FingerprintMessage), kUsePasswordFirst);
            EXPECT_FALSE(isShown(FieldId::BiometricAction));
            EXPECT_FALSE(tile.hasPendingBackgroundTask()) << "a load started";
            EXPECT_TRUE(cachedDemo()->GetPassword().empty());
            EXPECT_FALSE(submit(tile, CPUS_LOGON).lsa.has_value()) << "a logon was handed out";
        }
        if (c.meanwhile == Meanwhile::AlicesFinger) {
            EXPECT_EQ(tile.getUser()->sid, flow::kAliceSid);
            EXPECT_EQ(tile.getUser()->GetPasswordFor(tile.getId()).view(),
                      wide(kAlicePasswordWide).view());
            EXPECT_TRUE(submit(tile, CPUS_LOGON).signedIn());
        }
        ASSERT_EQ(passwordDriver().deselect(), S_OK);
    }
}

// Deselection stops listening and takes the stored password off demo: his password tile then
// packs what is typed there.
// demo's finger read his kept password; before LogonUI's GetSerialization a password sign-in
// elsewhere kept a new one (the row replaced): nothing is handed out, the tile listens again,
// and the next finger signs in with the new password.
TEST_F(BiometricCredentialTest, AKeptPasswordReplacedBeforeTheHandOutIsNotSent)
{
    installFor("password");
    kestrov::BiometricCredential& tile = identifiedDemo();
    ASSERT_FALSE(owner_.autoSubmits().empty());
    setDemoPassword("New-Pa55word-1");
    storeDemoPassword(demoSid_, u"New-Pa55word-1");
    qvsim::clearLsaCalls();
    const SignIn stale = submit(tile, CPUS_LOGON);
    EXPECT_EQ(stale.answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(stale.lsa.has_value()) << "the replaced password was handed out";
    EXPECT_TRUE(qvsim::lsaCalls().empty());
    ASSERT_TRUE(listening()) << "the tile does not listen again";
    ASSERT_TRUE(listeningTaskOver(tile));
    touch(demoSid_);
    ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    const SignIn next = submit(tile, CPUS_LOGON);
    ASSERT_TRUE(next.lsa.has_value());
    EXPECT_EQ(next.lsa->status, 0) << "the next finger did not sign in with the new password";
}

// The second factor is a PIN that the server checks inside GetSerialization, after the entry's
// judgement of the password the finger read. While the server holds the check, storage stops
// keeping that password (a change replaced it, a refusal deleted it): once the PIN passes, nothing
// is handed out, and the tile listens again. On demo's fingerprint tile and the tile for anyone.
struct KeptPasswordGoneRow {
    const char* name;
    bool forAnyone;
    bool replaced;  // a change kept a new password; else a refusal deleted the row
};

class KeptPasswordGoneWhileTheSecondFactorIsChecked
    : public BiometricCredentialTest,
      public ::testing::WithParamInterface<KeptPasswordGoneRow> {};

TEST_P(KeptPasswordGoneWhileTheSecondFactorIsChecked, NothingIsHandedOut)
{
    const KeptPasswordGoneRow& row = GetParam();
    otherUsers_["demo"].factors = {R"({"id":"n1","value":"PIN","capabilities":["pin"]})"};
    otherUsers_["demo"].pin = "2468";
    installFor("2ndfactor");
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    kestrov::BiometricCredential& tile =
        row.forAnyone ? makeBiometricTile<kestrov::BiometricOtherUserCredential>(
                            CPUS_LOGON, DeviceType::Fingerprint)
                      : makeBiometricTile<kestrov::BiometricCredential>(CPUS_LOGON, cachedDemo(),
                                                                        DeviceType::Fingerprint);
    ASSERT_EQ(passwordDriver().select(), S_OK);
    ASSERT_TRUE(listening());
    ASSERT_TRUE(listeningTaskOver(tile));
    touch(demoSid_);
    ASSERT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    ASSERT_TRUE(eventually([&] { return isShown(FieldId::Otp); })) << "no PIN field";
    type(tile, FieldId::Otp, u"2468");
    ScriptedStatusSink status;
    ASSERT_EQ(passwordDriver().connect(&status), S_OK);
    qvsim::clearLsaCalls();

    const auto held = gate();
    server_->setEndpointScript(qvtestidp::Endpoint::ValidatePin, flow::heldBy(held), 1);
    auto serializing =
        std::async(std::launch::async, [&] { return passwordDriver().getSerialization(); });
    if (!held->holds(1)) {
        held->open();
        FAIL() << "the PIN's check never reached the server";
    }
    if (row.replaced)
        storeDemoPassword(demoSid_, u"New-Pa55word-1");
    else
        ASSERT_TRUE(kestrov::ncryptutil::DeleteUserBiometricSecretIf(demoSid_,
                                                                     wide(kDemoPasswordWide)));
    held->open();
    ASSERT_EQ(serializing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const qvlogonui::SerializationAnswer answer = serializing.get();
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(answer.blockHandedOut) << "the password storage no longer keeps was handed out";
    EXPECT_TRUE(qvsim::lsaCalls().empty());
    EXPECT_TRUE(listening()) << "the tile does not listen again";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, KeptPasswordGoneWhileTheSecondFactorIsChecked,
    ::testing::Values(KeptPasswordGoneRow{"FingerprintReplaced", false, true},
                      KeptPasswordGoneRow{"FingerprintDeleted", false, false},
                      KeptPasswordGoneRow{"ForAnyoneReplaced", true, true},
                      KeptPasswordGoneRow{"ForAnyoneDeleted", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BiometricCredentialTest, DeselectionLeavesNoStoredPasswordForThePasswordTile)
{
    installFor("password");
    identifiedDemo(u"Old-Pa55word");
    ASSERT_FALSE(cachedDemo()->GetPassword().empty());
    ASSERT_EQ(passwordDriver().deselect(), S_OK);
    EXPECT_TRUE(notListening());
    EXPECT_TRUE(cachedDemo()->GetPassword().empty());

    OpenPasswordTile& password = selectPasswordTile(cachedDemo(), CPUS_LOGON);
    type(password, FieldId::Password, kDemoPasswordWide);
    EXPECT_TRUE(submit(password, CPUS_LOGON).signedIn());
}

// ---- Change-password state ----------------------------------------------------------------------

class BiometricChangePasswordTest : public BiometricCredentialTest {
protected:
    // demo identified and pushed; Windows says his password must change: the tile enters the
    // state and listens for the old password.
    template <typename Tile = kestrov::BiometricCredential>
    Tile& demoMustChange()
    {
        installFor("password");
        setDemoPassword(kDemoPassword, qvsim::PasswordState::MustChange);
        Tile& tile = identifiedDemo<Tile>();
        const SignIn first = submit(tile, CPUS_LOGON);
        EXPECT_EQ(first.lsa ? first.lsa->status : 0, kPasswordMustChange);
        EXPECT_EQ(owner_.getChangePasswordUser(), cachedDemo());
        EXPECT_TRUE(listening());
        EXPECT_TRUE(cachedDemo()->GetPassword().empty());
        qvsim::clearLsaCalls();
        return tile;
    }
    // demo's finger on the change screen: the old password from storage, field 18 to type in.
    void oldPasswordByFinger()
    {
        touch(demoSid_);
        expectOldPasswordSupplied();
    }
    void expectOldPasswordSupplied()
    {
        EXPECT_FALSE(isShown(FieldId::Password));
        EXPECT_TRUE(isShown(FieldId::NewPassword));
        EXPECT_TRUE(isShown(FieldId::ConfirmPassword));
        EXPECT_EQ(field(FieldId::NewPassword).interactive, CPFIS_FOCUSED);
        EXPECT_EQ(cachedDemo()->GetPassword().view(), wide(kDemoPasswordWide).view());
        EXPECT_EQ(textOf(FieldId::FingerprintMessage), kHelloDemo);
    }
    SignIn change(kestrov::BiometricCredential& tile, const std::u16string& newPassword,
                  const std::u16string& confirmation)
    {
        type(tile, FieldId::NewPassword, newPassword);
        type(tile, FieldId::ConfirmPassword, confirmation);
        return submit(tile, CPUS_LOGON);
    }
};

TEST_F(BiometricChangePasswordTest, DemosFingerSuppliesTheOldPassword)
{
    kestrov::BiometricCredential& tile = demoMustChange();
    oldPasswordByFinger();
    const SignIn changed = change(tile, u"New-Pa55word-1", u"New-Pa55word-1");
    ASSERT_TRUE(changed.lsa.has_value());
    EXPECT_EQ(changed.lsa->status, 0);
    EXPECT_EQ(owner_.getChangePasswordUser(), nullptr) << "the state is left";
}

// Passwords that do not match: nothing for Windows, listening again; Windows refusing the new
// one: listening again; a second try succeeds.
TEST_F(BiometricChangePasswordTest, EveryChangeWithoutSuccessListensAgain)
{
    kestrov::BiometricCredential& tile = demoMustChange();
    oldPasswordByFinger();
    const SignIn mismatch = change(tile, u"New-Pa55word-1", u"New-Pa55word-2");
    EXPECT_FALSE(mismatch.lsa.has_value());
    EXPECT_EQ(firstLine(mismatch.answer.statusText.value_or("")),
              firstLine(nc::i18n::getMessage(50)));
    EXPECT_TRUE(qvsim::lsaCalls().empty());
    EXPECT_TRUE(listening());
    EXPECT_TRUE(cachedDemo()->GetPassword().empty());

    oldPasswordByFinger();
    qvsim::setMinimumPasswordLength(40);
    const SignIn refused = change(tile, u"New-Pa55word-1", u"New-Pa55word-1");
    ASSERT_TRUE(refused.lsa.has_value());
    EXPECT_NE(refused.lsa->status, 0);
    EXPECT_TRUE(listening());
    EXPECT_EQ(owner_.getChangePasswordUser(), cachedDemo());

    qvsim::setMinimumPasswordLength(0);
    oldPasswordByFinger();
    const SignIn changed = change(tile, u"New-Pa55word-1", u"New-Pa55word-1");
    ASSERT_TRUE(changed.lsa.has_value());
    EXPECT_EQ(changed.lsa->status, 0);
}

// Windows refuses the change (its length rule), so the tile is to listen for the old password
// again; LogonUI's thread deselects the tile while that listening task is about to start. A tile
// that is not selected never listens: the reader stays off, and demo's finger afterwards is read
// by nobody, puts no password on demo and starts no load.
TEST_F(BiometricChangePasswordTest, ADeselectionBeforeTheRefusalsListeningStartsLeavesTheReaderOff)
{
    HeldListeningTile& tile = demoMustChange<HeldListeningTile>();
    oldPasswordByFinger();
    qvsim::setMinimumPasswordLength(40);
    const auto held = gate();
    tile.holdNextStart(held);
    const SignIn refused = change(tile, u"New-Pa55word-1", u"New-Pa55word-1");
    ASSERT_TRUE(refused.lsa.has_value());
    EXPECT_NE(refused.lsa->status, 0);
    ASSERT_TRUE(refused.result.has_value());
    EXPECT_EQ(refused.result->hr, S_OK);
    const std::size_t lsaCallsAfterRefusal = qvsim::lsaCalls().size();

    const bool reached = held->holds(1);
    if (reached) EXPECT_EQ(passwordDriver().deselect(), S_OK);
    held->open();
    ASSERT_TRUE(reached) << "the refusal started no listening";
    ASSERT_TRUE(listeningTaskOver(tile));
    EXPECT_FALSE(tile.isListening());
    EXPECT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY), 0u)
        << "the reader listens for a tile that is not selected";

    EXPECT_EQ(qvsim::touchFingerprint(demoSid_), 0u) << "the finger ended an identification";
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_TRUE(cachedDemo()->GetPassword().empty()) << "the finger supplied the old password";
    EXPECT_FALSE(tile.hasPendingBackgroundTask());
    EXPECT_EQ(qvsim::lsaCalls().size(), lsaCallsAfterRefusal);
    EXPECT_EQ(owner_.getChangePasswordUser(), cachedDemo()) << "the state stays for another try";
}

// A finger already on the reader when listening starts again: its result comes before the start
// returns, and the change screen it brings stays.
TEST_F(BiometricChangePasswordTest, AFingerOnTheReaderWhenListeningRestartsKeepsTheChangeScreen)
{
    kestrov::BiometricCredential& tile = demoMustChange();
    oldPasswordByFinger();
    qvsim::fingerOnReaderAtNextIdentify(demoSid_);
    const SignIn mismatch = change(tile, u"New-Pa55word-1", u"New-Pa55word-2");
    EXPECT_FALSE(mismatch.lsa.has_value());
    ASSERT_TRUE(listeningTaskOver(tile));
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY), 0u)
        << "the finger was read as the identification started";
    expectOldPasswordSupplied();
    EXPECT_NE(textOf(FieldId::Status), kFingerprintDeviceError);

    const SignIn changed = change(tile, u"New-Pa55word-1", u"New-Pa55word-1");
    ASSERT_TRUE(changed.lsa.has_value());
    EXPECT_EQ(changed.lsa->status, 0);
}

// The old password the finger supplied from storage is no longer the account's (it changed
// elsewhere): Windows refuses the change request as a wrong password, and the stored password
// goes with the refusal, so that the next finger on the change screen supplies nothing more.
TEST_F(BiometricChangePasswordTest, AStoredOldPasswordWindowsRefusesLeavesStorage)
{
    kestrov::BiometricCredential& tile = demoMustChange();
    setDemoPassword("Changed-Elsewhere-4", qvsim::PasswordState::MustChange);
    oldPasswordByFinger();
    const SignIn refused = change(tile, u"New-Pa55word-1", u"New-Pa55word-1");
    ASSERT_TRUE(refused.lsa.has_value());
    ASSERT_TRUE(refused.lsa->status == STATUS_WRONG_PASSWORD ||
                refused.lsa->status == STATUS_LOGON_FAILURE)
        << std::hex << refused.lsa->status;
    EXPECT_EQ(owner_.getChangePasswordUser(), cachedDemo());
    EXPECT_EQ(nc::err::QV_ENOTFOUND,
              qvtest::raised<nc::Exception>([&] {
                  kestrov::ncryptutil::LoadUserBiometricSecret(demoSid_);
              }).getCode())
        << "the refused old password is still kept";

    ASSERT_TRUE(listening());
    touch(demoSid_);
    // The finger is demo's, but nothing is kept for it any more: his password tile comes first.
    EXPECT_EQ(textOf(FieldId::FingerprintMessage), kUsePasswordFirst);
    EXPECT_TRUE(cachedDemo()->GetPassword().empty()) << "the refused old password supplied again";
}

// demo's password tile, in his change, sends the text kept for his fingers as a typed old
// password; Windows refuses it as wrong. It leaves storage although no finger supplied it: back
// on the fingerprint tile, demo's next finger finds nothing kept (message 140) and nothing is
// sent.
TEST_F(BiometricChangePasswordTest, ATypedOldPasswordWindowsRefusesLeavesStorageToo)
{
    kestrov::BiometricCredential& fingerTile = demoMustChange();
    qvlogonui::TileDriver& fingerDriver = passwordDriver();
    setDemoPassword("Changed-Elsewhere-4", qvsim::PasswordState::MustChange);
    auto& typed = makeBiometricTile<OpenPasswordTile>(CPUS_LOGON, cachedDemo());
    ASSERT_EQ(passwordDriver().select(), S_OK);
    ASSERT_TRUE(eventually([&] { return !typed.hasPendingBackgroundTask(); }));
    ASSERT_TRUE(isShown(FieldId::Password));
    ASSERT_TRUE(isShown(FieldId::NewPassword));
    type(typed, FieldId::Password, kDemoPasswordWide);
    type(typed, FieldId::NewPassword, u"New-Pa55word-1");
    type(typed, FieldId::ConfirmPassword, u"New-Pa55word-1");
    const SignIn refused = submit(typed, CPUS_LOGON);
    ASSERT_TRUE(refused.lsa.has_value());
    ASSERT_TRUE(refused.lsa->status == STATUS_WRONG_PASSWORD ||
                refused.lsa->status == STATUS_LOGON_FAILURE)
        << std::hex << refused.lsa->status;
    EXPECT_EQ(nc::err::QV_ENOTFOUND,
              qvtest::raised<nc::Exception>([&] {
                  kestrov::ncryptutil::LoadUserBiometricSecret(demoSid_);
              }).getCode())
        << "the refused old password is still kept";

    qvsim::clearLsaCalls();
    // LogonUI goes back to the fingerprint tile, whose change screen listens again.
    ASSERT_EQ(passwordDriver().deselect(), S_OK);
    ASSERT_EQ(fingerDriver.select(), S_OK);
    ASSERT_TRUE(listening());
    ASSERT_TRUE(listeningTaskOver(fingerTile));
    touch(demoSid_);
    EXPECT_EQ(fingerDriver.shown(toIndex(FieldId::FingerprintMessage)).text.value_or(""),
              kUsePasswordFirst);
    EXPECT_TRUE(cachedDemo()->GetPassword().empty()) << "the refused old password supplied again";
    EXPECT_TRUE(qvsim::lsaCalls().empty()) << "something was sent after the refusal";
}

// The change road answers for itself on demo's change screen: an invalid SID text did not match
// and the reader stops; a kept password that cannot be unprotected shows the device error (no
// Retry); a selection in the state leaves LogonUI's auto-logon value as it was.
TEST_F(BiometricChangePasswordTest, TheChangeRoadsOwnAnswers)
{
    kestrov::BiometricCredential& tile = demoMustChange();
    tile._identifyOperationCallback(WinBioEvent::UserFound, "not-a-sid");
    EXPECT_TRUE(reads(FieldId::FingerprintMessage, kDidNotMatch));
    EXPECT_TRUE(notListening()) << "the reader listens on";
    EXPECT_TRUE(reads(FieldId::BiometricAction, kTryAgainLink));

    EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::BiometricAction)), S_OK);
    ASSERT_TRUE(listening());
    qvsim::injectFailure("NCryptUnprotectSecret", 0x8009000Bu);
    touch(demoSid_);
    EXPECT_TRUE(reads(FieldId::Status, kFingerprintDeviceError));
    EXPECT_FALSE(isShown(FieldId::Retry));
    EXPECT_TRUE(cachedDemo()->GetPassword().empty());

    ASSERT_EQ(passwordDriver().deselect(), S_OK);
    BOOL autoLogon = TRUE;
    EXPECT_EQ(tile.SetSelected(&autoLogon), S_OK);
    EXPECT_EQ(autoLogon, TRUE) << "the selection wrote LogonUI's auto-logon value";
    EXPECT_TRUE(listening()) << "the change screen does not listen";
}

TEST_F(BiometricChangePasswordTest, AnotherFingerOrNoStoredPasswordSuppliesNothing)
{
    kestrov::BiometricCredential& tile = demoMustChange();
    touch(flow::kAliceSid);
    EXPECT_EQ(textOf(FieldId::FingerprintMessage), kDidNotMatch);
    EXPECT_TRUE(reads(FieldId::BiometricAction, kTryAgainLink));
    EXPECT_TRUE(cachedDemo()->GetPassword().empty());

    StderrCapture capture;
    deleteStoredPassword(demoSid_);
    EXPECT_EQ(tile.CommandLinkClicked(toIndex(FieldId::BiometricAction)), S_OK);
    ASSERT_TRUE(listening());
    touch(demoSid_);
    EXPECT_EQ(textOf(FieldId::FingerprintMessage), kUsePasswordFirst);
    EXPECT_NE(capture.text().find("Biometric login not available: user '" + demoSid_ +
                                  "' does not have any biometric information on database."),
              std::string::npos);
    EXPECT_TRUE(cachedDemo()->GetPassword().empty());
}

// ---- What a finger kept from storage, judged where it is used --------------------------------

enum class KeptRow { Unchanged, Replaced, Deleted };

struct StaleReadRow {
    const char* name;
    bool forAnyone;
    KeptRow kept;
};

class KeptReadAtConnect : public BiometricCredentialTest,
                          public ::testing::WithParamInterface<StaleReadRow> {
protected:
    std::size_t pushes()
    {
        std::size_t count = 0;
        for (const auto& record : server_->requests())
            if (record.endpoint == qvtestidp::Endpoint::PushRequest) ++count;
        return count;
    }
};

// demo's finger took his kept password and his push is to be asked; before LogonUI's Connect,
// storage's row is replaced (a change) or deleted (a refusal), or left. Connect asks the server
// for no push for a password storage no longer keeps; GetSerialization hands nothing out and shows
// nothing, and the tile listens for a finger again. Left as it was, the push is sent and demo
// signs in.
TEST_P(KeptReadAtConnect, AStaleReadGetsNoPush)
{
    const StaleReadRow& row = GetParam();
    installFor("2ndfactor");
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    kestrov::BiometricCredential* tile = nullptr;
    if (row.forAnyone) {
        tile = &makeBiometricTile<kestrov::BiometricOtherUserCredential>(CPUS_LOGON,
                                                                         DeviceType::Fingerprint);
        ASSERT_EQ(passwordDriver().select(), S_OK);
        ASSERT_TRUE(listening());
        ASSERT_TRUE(listeningTaskOver(*tile));
    } else {
        tile = &listeningDemoTile();
    }
    touch(demoSid_);
    ASSERT_TRUE(eventually([&] { return !tile->hasPendingBackgroundTask(); }));
    ASSERT_TRUE(isShown(FieldId::SecondFactorMethods));

    switch (row.kept) {
    case KeptRow::Unchanged: break;
    case KeptRow::Replaced: storeDemoPassword(demoSid_, u"Replaced-Pa55word-2"); break;
    case KeptRow::Deleted: deleteStoredPassword(demoSid_); break;
    }
    const std::size_t before = pushes();
    if (row.kept == KeptRow::Unchanged) {
        EXPECT_TRUE(submit(*tile, CPUS_LOGON).signedIn());
        EXPECT_EQ(pushes(), before + 1) << "the push was never asked: the row proves nothing";
        return;
    }
    ScriptedStatusSink status;
    EXPECT_EQ(passwordDriver().connect(&status), S_OK);
    EXPECT_EQ(pushes(), before) << "a push was asked for a password storage no longer keeps";
    expectNothingHandedOutOrSaid(passwordDriver().getSerialization());
    EXPECT_TRUE(qvsim::lsaCalls().empty());
    EXPECT_TRUE(listening()) << "the tile does not listen for a finger again";
    EXPECT_TRUE(cachedDemo()->GetPassword().empty()) << "the stale password stays on demo";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KeptReadAtConnect,
    ::testing::Values(StaleReadRow{"FingerprintUnchanged", false, KeptRow::Unchanged},
                      StaleReadRow{"FingerprintReplaced", false, KeptRow::Replaced},
                      StaleReadRow{"FingerprintDeleted", false, KeptRow::Deleted},
                      StaleReadRow{"ForAnyoneReplaced", true, KeptRow::Replaced},
                      StaleReadRow{"ForAnyoneDeleted", true, KeptRow::Deleted}),
    [](const auto& info) { return std::string(info.param.name); });

// A GetSerialization refused for its null out pointer changes nothing, even where the kept read
// went stale meanwhile: the password stays on demo and the tile does not start listening again
// (the next whole call judges it).
TEST_F(BiometricCredentialTest, ANullOutPointerIsRefusedBeforeAnyJudgement)
{
    installFor("password");
    kestrov::BiometricCredential& tile = identifiedDemo();
    deleteStoredPassword(demoSid_);
    EXPECT_EQ(passwordDriver().getSerializationWithoutOutPointer(), E_INVALIDARG);
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_EQ(cachedDemo()->GetPasswordFor(tile.getId()).view(), wide(kDemoPasswordWide).view());
    EXPECT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY), 0u)
        << "the refused call started a listening";
    EXPECT_EQ(textOf(FieldId::FingerprintMessage), kHelloDemo);
}

struct EarlyConnectRow {
    const char* name;
    bool forAnyone;
    DeviceType mode;
};

class ConnectBeforeTheSelection : public BiometricCredentialTest,
                                  public ::testing::WithParamInterface<EarlyConnectRow> {};

// LogonUI's Connect before it selected the tile (demo's status not resolved: a time-out is kept)
// counts for no screen of the selection that follows, which starts no load: a GetSerialization
// without a Connect of its own hands nothing out and shows nothing.
TEST_P(ConnectBeforeTheSelection, CountsForNoScreen)
{
    const EarlyConnectRow& row = GetParam();
    installFor("password");
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    if (row.forAnyone)
        makeBiometricTile<kestrov::BiometricOtherUserCredential>(CPUS_LOGON, row.mode);
    else
        makeBiometricTile<kestrov::BiometricCredential>(CPUS_LOGON, cachedDemo(), row.mode);
    ScriptedStatusSink early;
    EXPECT_EQ(passwordDriver().connect(&early), S_OK);
    ASSERT_EQ(passwordDriver().select(), S_OK);
    ASSERT_TRUE(listening(row.mode));
    expectNothingHandedOutOrSaid(passwordDriver().getSerialization());
    EXPECT_TRUE(listening(row.mode)) << "the screen the user sees was ended";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConnectBeforeTheSelection,
    ::testing::Values(EarlyConnectRow{"Fingerprint", false, DeviceType::Fingerprint},
                      EarlyConnectRow{"Face", false, DeviceType::Facial},
                      EarlyConnectRow{"FingerprintForAnyone", true, DeviceType::Fingerprint}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvtest::mfa
