// The biometric tiles while demo's change-password state starts and ends on one thread and
// LogonUI selects the tile and the framework delivers fingers on others; built under
// ThreadSanitizer too, whose lock-order check reports an inversion of the tile's locks even where
// no run deadlocks. And the orders that used to go wrong: a finger that came just before the
// state's end, a tile selected twice in a row, a tile LogonUI moved away from without a
// SetDeselected.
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

}  // namespace
}  // namespace qvtest::mfa
