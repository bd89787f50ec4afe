// The biometric tiles while demo's change-password state starts and ends on one thread and
// LogonUI selects the tile and the framework delivers fingers on others; built under
// ThreadSanitizer too, whose lock-order check reports an inversion of the tile's locks even where
// no run deadlocks. And the orders that used to go wrong: a finger that came just before the
// state's end, a tile selected twice in a row, a tile LogonUI moved away from without a
// SetDeselected, a finger read before its account's change ended and drawn after, another
// account's finger on a change screen, a refusal booked between a finger's read and its
// hand-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/sim/biometrics.h"
#include "platform/lsa_logon.h"
#include "platform/sim/lsa.h"
#include "tests/credentials/biometric_tile_fixture.h"

namespace qvtest::mfa {
namespace {

class BiometricChangeStateOrderTest : public BiometricTileTest {
protected:
    void SetUp() override
    {
        BiometricTileTest::SetUp();
        otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer("password");
    }

    // The provider's part of the state's start and end, as it plays them for its tiles.
    void startDemosState() { owner_.enterOnUserChangePasswordState(cachedDemo()); }
    void endDemosState(kestrov::Credential& tile)
    {
        owner_.leaveUserChangePasswordState();
        tile.changePasswordStateEnded(cachedDemo());
    }
    // Holds the first read of the change state made off the test's thread (a finger's, at its
    // drawing) behind the gate returned, until the test opens it.
    std::shared_ptr<flow::Gate> holdTheFingersStateRead()
    {
        auto held = std::make_shared<flow::Gate>();
        auto holdOnce = std::make_shared<std::atomic<bool>>(true);
        owner_.holdChangePasswordUserReads(
            [held, holdOnce, testThread = std::this_thread::get_id()] {
                if (std::this_thread::get_id() != testThread && holdOnce->exchange(false))
                    held->wait();
            });
        return held;
    }
    bool changeScreenShown()
    {
        return isShown(FieldId::NewPassword) || isShown(FieldId::ConfirmPassword);
    }
    // demo's fingerprint tile (or the tile for anyone) selected, his finger and his logon, which
    // Windows answers with "must change": the tile shows his change screen and listens for his
    // old password, the kept one.
    kestrov::BiometricCredential& demoOnHisChangeScreen(bool forAnyone)
    {
        install();
        setDemoPassword(kDemoPassword, qvsim::PasswordState::MustChange);
        storeDemoPassword(demoSid_, kDemoPasswordWide);
        kestrov::BiometricCredential* tile = nullptr;
        if (forAnyone)
            tile = &makeBiometricTile<kestrov::BiometricOtherUserCredential>(
                CPUS_LOGON, DeviceType::Fingerprint);
        else
            tile = &makeBiometricTile<kestrov::BiometricCredential>(CPUS_LOGON, cachedDemo(),
                                                                    DeviceType::Fingerprint);
        EXPECT_EQ(passwordDriver().select(), S_OK);
        EXPECT_TRUE(listening());
        EXPECT_TRUE(listeningTaskOver(*tile));
        touch(demoSid_);
        EXPECT_TRUE(eventually([&] { return !tile->hasPendingBackgroundTask(); }));
        const SignIn first = submit(*tile, CPUS_LOGON);
        EXPECT_EQ(first.lsa ? first.lsa->status : 0, kPasswordMustChange);
        EXPECT_EQ(owner_.getChangePasswordUser(), cachedDemo());
        EXPECT_TRUE(listening()) << "the change screen does not listen";
        EXPECT_TRUE(listeningTaskOver(*tile));
        qvsim::clearLsaCalls();
        return *tile;
    }
    static constexpr NTSTATUS kPasswordMustChange = static_cast<NTSTATUS>(0xC0000224u);
};

struct KindRow {
    const char* name;
    bool forAnyone;
};

class BiometricChangeStateRace : public BiometricChangeStateOrderTest,
                                 public ::testing::WithParamInterface<KindRow> {};

// One thread starts demo's state, selects the tile (which joins it) and ends the state, over and
// over; another puts demo's finger on the reader. Both end within the bound, and once the state
// is over no change screen is left.
TEST_P(BiometricChangeStateRace, StateStartsAndEndsWhileTheTileIsSelectedAndFingersCome)
{
    install();
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    kestrov::BiometricCredential* tile = nullptr;
    if (GetParam().forAnyone)
        tile = &makeBiometricTile<kestrov::BiometricOtherUserCredential>(CPUS_LOGON,
                                                                         DeviceType::Fingerprint);
    else
        tile = &makeBiometricTile<kestrov::BiometricCredential>(CPUS_LOGON, cachedDemo(),
                                                                DeviceType::Fingerprint);
    ASSERT_EQ(passwordDriver().select(), S_OK);
    ASSERT_TRUE(listening());

    std::atomic<bool> stop{false};
    auto fingers = std::async(std::launch::async, [&] {
        while (!stop.load()) {
            qvsim::touchFingerprint(demoSid_);
            qvsim::waitForBiometricCompletions();
        }
    });
    auto states = std::async(std::launch::async, [&] {
        for (int round = 0; round < 15; ++round) {
            startDemosState();
            BOOL autoLogon = TRUE;
            tile->SetSelected(&autoLogon);
            endDemosState(*tile);
        }
    });
    const auto bound = std::chrono::seconds(120);
    const bool statesEnded = states.wait_for(bound) == std::future_status::ready;
    stop = true;
    const bool fingersEnded = fingers.wait_for(bound) == std::future_status::ready;
    ASSERT_TRUE(statesEnded) << "the state's starts and ends did not return: a deadlock";
    ASSERT_TRUE(fingersEnded) << "the fingers did not return: a deadlock";
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_TRUE(eventually([&] { return !tile->hasPendingBackgroundTask(); }));
    EXPECT_TRUE(listeningTaskOver(*tile));
    EXPECT_FALSE(changeScreenShown()) << "a change screen outlived the state";
}

INSTANTIATE_TEST_SUITE_P(Kinds, BiometricChangeStateRace,
                         ::testing::Values(KindRow{"Fingerprint", false},
                                           KindRow{"ForAnyone", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// LogonUI's thread ends the state (and lays the tile out anew) while the framework's thread
// identifies a finger on the tile for anyone, whose identification holds its lock and sets the
// tile's user: the end waits for nothing the identification holds, and both return.
TEST_F(BiometricChangeStateOrderTest, TheStatesEndAndAFingersIdentificationBothReturn)
{
    install();
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    auto& anyone = makeBiometricTile<kestrov::BiometricOtherUserCredential>(
        CPUS_LOGON, DeviceType::Fingerprint);
    ASSERT_EQ(passwordDriver().select(), S_OK);
    ASSERT_TRUE(listening());
    touch(demoSid_);
    ASSERT_TRUE(eventually([&] { return !anyone.hasPendingBackgroundTask(); }));
    startDemosState();
    BOOL autoLogon = TRUE;
    // The tile listens for demo's old password.
    ASSERT_EQ(anyone.SetSelected(&autoLogon), S_OK);
    ASSERT_TRUE(listening());

    // The finger's identification reads the state at its drawing, under the layout lock; the
    // test holds it there until the state is let go, then ends the state on its own thread.
    const std::shared_ptr<flow::Gate> held = holdTheFingersStateRead();
    ASSERT_EQ(qvsim::touchFingerprint(demoSid_), 1u);
    ASSERT_TRUE(held->holds(1));
    owner_.leaveUserChangePasswordState();
    auto ended = std::async(std::launch::async, [&] { anyone.changePasswordStateEnded(cachedDemo()); });
    held->open();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the state's end did not return";
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    owner_.holdChangePasswordUserReads({});
    EXPECT_FALSE(changeScreenShown());
}

// A finger that came while the state held and reached its drawing after the state ended takes
// the logon road: no change screen is drawn for a state that is gone, the tile listens, and the
// next finger signs in.
TEST_F(BiometricChangeStateOrderTest, AFingerDrawnAfterTheStatesEndTakesTheLogonRoad)
{
    install();
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    kestrov::BiometricCredential& tile = listeningDemoTile();
    startDemosState();
    BOOL autoLogon = TRUE;
    // The tile listens for demo's old password.
    ASSERT_EQ(tile.SetSelected(&autoLogon), S_OK);
    ASSERT_TRUE(listening());

    const std::shared_ptr<flow::Gate> held = holdTheFingersStateRead();
    ASSERT_EQ(qvsim::touchFingerprint(demoSid_), 1u);
    ASSERT_TRUE(held->holds(1));
    owner_.leaveUserChangePasswordState();
    held->open();
    tile.changePasswordStateEnded(cachedDemo());
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    owner_.holdChangePasswordUserReads({});
    EXPECT_TRUE(eventually([&] { return !tile.hasPendingBackgroundTask(); }));
    EXPECT_FALSE(changeScreenShown()) << "a change screen drawn for a state that is gone";

    // The tile listens for a logon, and demo's next finger is its password's.
    ASSERT_TRUE(listening());
    touch(demoSid_);
    EXPECT_TRUE(eventually([&] { return !owner_.autoSubmits().empty(); }));
    EXPECT_FALSE(changeScreenShown());
}

// The tile for anyone selected twice in a row, and away and back, with the listening task held
// between its look at the attempt and its start: it listens every time.
TEST_F(BiometricChangeStateOrderTest, TheTileForAnyoneListensWhateverTheOrderOfItsStarts)
{
    install();
    auto& anyone = makeBiometricTile<HeldAnyoneTile>(CPUS_LOGON, DeviceType::Fingerprint);
    qvlogonui::TileDriver& driver = passwordDriver();
    for (const char* order : {"twice in a row", "away and back"}) {
        SCOPED_TRACE(order);
        const auto held = std::make_shared<flow::Gate>();
        anyone.holdNextStart(held);
        const int starts = anyone.listeningStarts.load();
        ASSERT_EQ(driver.select(), S_OK);
        ASSERT_TRUE(eventually([&] { return anyone.listeningStarts.load() == starts + 1; }));
        if (std::string(order) == "away and back") ASSERT_EQ(driver.deselect(), S_OK);
        ASSERT_EQ(driver.select(), S_OK);
        held->open();
        EXPECT_TRUE(listeningTaskOver(anyone));
        EXPECT_TRUE(listening()) << "the selected tile does not listen";
    }
}

// A card put in made the provider refresh and keep its tiles; LogonUI sent the fingerprint tile
// it showed selected no SetDeselected and selected the password tile: the fingerprint tile
// stops listening and takes no finger.
TEST_F(BiometricChangeStateOrderTest, ATileLogonUIMovedAwayFromTakesNoFinger)
{
    install();
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    kestrov::BiometricCredential& finger = listeningDemoTile();
    owner_.addNeighbour(finger);
    auto& other = makeBiometricTile<kestrov::BiometricCredential>(CPUS_LOGON, cachedDemo(),
                                                                  DeviceType::Facial);
    owner_.addNeighbour(other);
    ASSERT_EQ(passwordDriver().select(), S_OK);
    EXPECT_TRUE(notListening(DeviceType::Fingerprint));
    qvsim::touchFingerprint(demoSid_);
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_FALSE(finger.hasPendingBackgroundTask()) << "a finger started a load";
    EXPECT_TRUE(owner_.autoSubmits().empty());

    // UnAdvise ends a tile's listening too.
    kestrov::BiometricCredential& unadvised = listeningDemoTile();
    ASSERT_EQ(unadvised.UnAdvise(), S_OK);
    EXPECT_TRUE(notListening(DeviceType::Fingerprint));
}

// On either fingerprint tile's change screen demo's finger supplies his kept old password, which
// is no longer his; meanwhile a change request of his password tile carried the same text typed,
// and its refusal (booked after the finger's read, before the fingerprint tile's Submit) deletes
// that text from storage. The fingerprint tile's Submit sends nothing: the refused text is never
// sent again, and the screen listens for the old password anew.
class RefusalWhileAFingerIsRead : public BiometricChangeStateOrderTest,
                                  public ::testing::WithParamInterface<KindRow> {};

TEST_P(RefusalWhileAFingerIsRead, TheRefusedTextIsNeverSent)
{
    kestrov::BiometricCredential& finger = demoOnHisChangeScreen(GetParam().forAnyone);
    qvlogonui::TileDriver& fingerDriver = passwordDriver();
    // demo's password changed elsewhere: the kept text is no longer his.
    setDemoPassword("Changed-Elsewhere-4", qvsim::PasswordState::MustChange);

    // His password tile's change request with the kept text typed goes out first, its answer
    // held back.
    ASSERT_EQ(fingerDriver.deselect(), S_OK);
    auto& typed = makeBiometricTile<OpenPasswordTile>(CPUS_LOGON, cachedDemo());
    ASSERT_EQ(passwordDriver().select(), S_OK);
    ASSERT_TRUE(eventually([&] { return !typed.hasPendingBackgroundTask(); }));
    ASSERT_TRUE(isShown(FieldId::NewPassword));
    type(typed, FieldId::Password, kDemoPasswordWide);
    type(typed, FieldId::NewPassword, u"New-Pa55word-1");
    type(typed, FieldId::ConfirmPassword, u"New-Pa55word-1");
    ScriptedStatusSink status;
    passwordDriver().connect(&status);
    const qvlogonui::SerializationAnswer held = passwordDriver().getSerialization();
    ASSERT_EQ(held.response, CPGSR_RETURN_CREDENTIAL_FINISHED);
    ASSERT_TRUE(held.blockHandedOut);
    ASSERT_EQ(passwordDriver().deselect(), S_OK);

    // Back on the fingerprint tile, demo's finger reads the kept text.
    ASSERT_EQ(fingerDriver.select(), S_OK);
    ASSERT_TRUE(listening());
    touch(demoSid_);
    ASSERT_TRUE(eventually([&] {
        return fingerDriver.shown(toIndex(FieldId::NewPassword)).state != CPFS_HIDDEN;
    }));
    ASSERT_FALSE(cachedDemo()->GetPasswordFor(finger.getId()).empty());

    // The held request's refusal: the kept text goes from storage.
    std::vector<std::uint8_t> block = held.block;
    const qvlogonui::LsaOutcome refused =
        qvlogonui::handToLsa(block.data(), held.size, held.package, CPUS_LOGON);
    ASSERT_TRUE(refused.status == STATUS_WRONG_PASSWORD || refused.status == STATUS_LOGON_FAILURE)
        << std::hex << refused.status;
    report(typed, refused.status, refused.subStatus);
    qvsim::clearLsaCalls();

    type(finger, FieldId::NewPassword, u"New-Pa55word-1");
    type(finger, FieldId::ConfirmPassword, u"New-Pa55word-1");
    ScriptedStatusSink fingerStatus;
    fingerDriver.connect(&fingerStatus);
    const qvlogonui::SerializationAnswer answer = fingerDriver.getSerialization();
    EXPECT_EQ(answer.response, CPGSR_NO_CREDENTIAL_NOT_FINISHED);
    EXPECT_FALSE(answer.blockHandedOut) << "the refused old password was handed out again";
    EXPECT_TRUE(qvsim::lsaCalls().empty());
    EXPECT_TRUE(listening()) << "the change screen does not listen for the old password again";
    EXPECT_EQ(owner_.getChangePasswordUser(), cachedDemo()) << "the state stays for another try";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusalWhileAFingerIsRead,
                         ::testing::Values(KindRow{"Fingerprint", false},
                                           KindRow{"ForAnyone", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The tile for anyone shows demo's change screen; his finger is read, and before its screen is
// drawn his change is accepted elsewhere (the new password kept): the finger sends nothing (no
// auto-submit of the password the change replaced), the tile listens again, and the next finger
// signs demo in with the new password.
TEST_F(BiometricChangeStateOrderTest, OnTheTileForAnyoneAFingerReadBeforeTheChangesEndSendsNothing)
{
    kestrov::BiometricCredential& anyone = demoOnHisChangeScreen(true);
    const std::size_t submitsBefore = owner_.autoSubmits().size();
    const std::shared_ptr<flow::Gate> gate = holdTheFingersStateRead();
    ASSERT_EQ(qvsim::touchFingerprint(demoSid_), 1u);
    ASSERT_TRUE(gate->holds(1));
    setDemoPassword("New-Pa55word-1");
    storeDemoPassword(demoSid_, u"New-Pa55word-1");
    owner_.leaveUserChangePasswordState();
    gate->open();
    anyone.changePasswordStateEnded(cachedDemo());
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    owner_.holdChangePasswordUserReads({});
    ASSERT_TRUE(eventually([&] { return !anyone.hasPendingBackgroundTask(); }));
    EXPECT_EQ(owner_.autoSubmits().size(), submitsBefore)
        << "the finger read before the change's end asked for a logon";
    EXPECT_FALSE(changeScreenShown());

    ASSERT_TRUE(listening()) << "the tile does not listen again";
    ASSERT_TRUE(listeningTaskOver(anyone));
    touch(demoSid_);
    ASSERT_TRUE(eventually([&] { return owner_.autoSubmits().size() == submitsBefore + 1; }));
    const SignIn next = submit(anyone, CPUS_LOGON);
    ASSERT_TRUE(next.lsa.has_value());
    EXPECT_EQ(next.lsa->status, 0) << "the next finger did not sign in with the new password";
}

// alice's finger on demo's change screen of the tile for anyone: it did not match, the reader
// stops, no load starts for alice and demo's state holds; demo's own finger, once recognition is
// asked for again, opens his change screen with his old password.
TEST_F(BiometricChangeStateOrderTest, AnotherAccountsFingerOnTheChangeScreenStartsNothing)
{
    kestrov::BiometricCredential& anyone = demoOnHisChangeScreen(true);
    storeDemoPassword(flow::kAliceSid, u"Alice-Pa55word-1");
    const std::size_t submitsBefore = owner_.autoSubmits().size();
    touch(flow::kAliceSid);
    EXPECT_TRUE(reads(FieldId::FingerprintMessage, kDidNotMatch));
    EXPECT_TRUE(notListening()) << "the reader did not stop";
    EXPECT_FALSE(anyone.hasPendingBackgroundTask()) << "a load started for alice";
    EXPECT_EQ(owner_.autoSubmits().size(), submitsBefore);
    EXPECT_EQ(anyone.getUser(), cachedDemo()) << "alice took the tile of demo's change";
    EXPECT_EQ(owner_.getChangePasswordUser(), cachedDemo());
    EXPECT_TRUE(changeScreenShown() || isShown(FieldId::FingerprintMessage));

    EXPECT_TRUE(reads(FieldId::BiometricAction, kTryAgainLink));
    EXPECT_EQ(anyone.CommandLinkClicked(toIndex(FieldId::BiometricAction)), S_OK);
    ASSERT_TRUE(listening());
    touch(demoSid_);
    EXPECT_TRUE(eventually([&] { return isShown(FieldId::NewPassword); }));
    EXPECT_EQ(cachedDemo()->GetPassword().view(), wide(kDemoPasswordWide).view());
    EXPECT_TRUE(qvsim::lsaCalls().empty());
}

// The tile for anyone, selected while demo's password must change (his state held by a logon
// elsewhere), takes demo at once and listens for his old password: alice's finger did not match
// and starts nothing of hers (no load, no logon) while the state holds; demo's own finger, once
// recognition is asked for again, opens his change screen with his kept old password, and his
// change there is accepted.
TEST_F(BiometricChangeStateOrderTest, TheTileForAnyoneSelectedInAChangeStateTakesItsAccount)
{
    install();
    setDemoPassword(kDemoPassword, qvsim::PasswordState::MustChange);
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    storeDemoPassword(flow::kAliceSid, u"Alice-Pa55word-1");
    startDemosState();
    auto& anyone = makeBiometricTile<kestrov::BiometricOtherUserCredential>(
        CPUS_LOGON, DeviceType::Fingerprint);
    ASSERT_EQ(passwordDriver().select(), S_OK);
    EXPECT_EQ(anyone.getUser(), cachedDemo()) << "the tile did not take demo";
    ASSERT_TRUE(listening()) << "demo's change screen does not listen";
    ASSERT_TRUE(listeningTaskOver(anyone));

    touch(flow::kAliceSid);
    EXPECT_TRUE(reads(FieldId::FingerprintMessage, kDidNotMatch));
    EXPECT_TRUE(notListening()) << "the reader did not stop";
    EXPECT_FALSE(anyone.hasPendingBackgroundTask()) << "a load started for alice";
    EXPECT_TRUE(owner_.autoSubmits().empty()) << "alice's finger asked for a logon";
    EXPECT_EQ(anyone.getUser(), cachedDemo()) << "alice took the tile of demo's change";

    EXPECT_TRUE(reads(FieldId::BiometricAction, kTryAgainLink));
    EXPECT_EQ(anyone.CommandLinkClicked(toIndex(FieldId::BiometricAction)), S_OK);
    ASSERT_TRUE(listening());
    touch(demoSid_);
    ASSERT_TRUE(eventually([&] { return isShown(FieldId::NewPassword); }))
        << "demo's finger did not open his change screen";
    EXPECT_FALSE(anyone.hasPendingBackgroundTask()) << "demo's finger started a logon's load";
    EXPECT_TRUE(owner_.autoSubmits().empty());
    EXPECT_EQ(cachedDemo()->GetPassword().view(), wide(kDemoPasswordWide).view());

    type(anyone, FieldId::NewPassword, u"New-Pa55word-1");
    type(anyone, FieldId::ConfirmPassword, u"New-Pa55word-1");
    const SignIn changed = submit(anyone, CPUS_LOGON);
    ASSERT_TRUE(changed.lsa.has_value()) << changed.answer.statusText.value_or("");
    EXPECT_EQ(changed.lsa->status, 0) << "the change was not accepted";
    EXPECT_EQ(owner_.getChangePasswordUser(), nullptr) << "the state outlived the change";
}

}  // namespace
}  // namespace qvtest::mfa
