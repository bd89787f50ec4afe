// The biometric tiles between LogonUI's thread, the framework's completion thread, the session's
// face timer, the listening task and the load; built under ThreadSanitizer too. A data race, a
// deadlock or a use of a freed tile fails these tests.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "platform/sim/calls.h"
#include "platform/sim/machine.h"
#include "runtime/module_thread.h"
#include "tests/credentials/biometric_tile_fixture.h"
#include "tests/support/steady_clock_driver.h"

namespace qvtest::mfa {
namespace {

using qvtestidp::Endpoint;

class BiometricConcurrencyTest : public BiometricTileTest {
protected:
    void SetUp() override
    {
        BiometricTileTest::SetUp();
        otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer("2ndfactor");
    }
};

// Fingers and faces on the framework's thread while LogonUI's thread selects, deselects and
// clicks both links of the same tiles; closes complete before WinBioCloseSession returns, as a
// fast framework may.
TEST_F(BiometricConcurrencyTest, EventsWhileLogonUISelectsDeselectsAndClicks)
{
    install();
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    qvsim::deliverBiometricCloseBeforeReturn(true);
    kestrov::BiometricCredential& face = makeBiometricTile<kestrov::BiometricCredential>(
        CPUS_LOGON, cachedDemo(), DeviceType::Facial);
    qvlogonui::TileDriver& faceDriver = passwordDriver();
    kestrov::BiometricOtherUserCredential& anyone =
        makeBiometricTile<kestrov::BiometricOtherUserCredential>(CPUS_LOGON,
                                                                 DeviceType::Fingerprint);
    qvlogonui::TileDriver& anyoneDriver = passwordDriver();
    kestrov::BiometricCredential& finger = makeBiometricTile<kestrov::BiometricCredential>(
        CPUS_LOGON, cachedDemo(), DeviceType::Fingerprint);
    qvlogonui::TileDriver& fingerDriver = passwordDriver();

    std::atomic<bool> stop{false};
    std::thread sensors([&] {
        const std::string fingers[] = {flow::kAliceSid, "", demoSid_};
        for (std::size_t i = 0; !stop.load(); ++i) {
            qvsim::touchFingerprint(fingers[i % 3]);
            qvsim::raisePresenceChange(i % 2 == 0 ? WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE
                                                  : WINBIO_PRESENCE_CHANGE_TYPE_DEPART);
            qvsim::raisePresenceChange(WINBIO_PRESENCE_CHANGE_TYPE_RECOGNIZE, {demoSid_});
            // As fast as the framework delivers, as a sensor would: no backlog builds up.
            qvsim::waitForBiometricCompletions();
        }
    });

    const DWORD link = toIndex(FieldId::BiometricAction);
    const DWORD retry = toIndex(FieldId::Retry);
    for (int round = 0; round < 10; ++round) {
        for (auto [tile, driver] :
             {std::pair<kestrov::BiometricCredential*, qvlogonui::TileDriver*>{&finger,
                                                                               &fingerDriver},
              {&anyone, &anyoneDriver},
              {&face, &faceDriver}}) {
            EXPECT_EQ(driver->select(), S_OK);
            tile->CommandLinkClicked(link);
            tile->CommandLinkClicked(retry);
            tile->CommandLinkClicked(link);
            (void)tile->getUser();
            EXPECT_EQ(driver->deselect(), S_OK);
        }
    }
    stop = true;
    sensors.join();
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    for (kestrov::BiometricCredential* tile :
         {static_cast<kestrov::BiometricCredential*>(&finger),
          static_cast<kestrov::BiometricCredential*>(&anyone), &face})
        EXPECT_TRUE(eventually([&] { return !tile->hasPendingBackgroundTask(); }));
}

// LogonUI releases a tile while the load of an identification runs and the framework holds the
// close of its session: the release waits for both, and nothing of the tile is used afterwards.
TEST_F(BiometricConcurrencyTest, ReleasedWhileItsLoadRunsAndItsCloseIsHeld)
{
    install();
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Adaptive, flow::heldBy(held), 1);
    listeningDemoTile();
    qvlogonui::TileDriver& driver = passwordDriver();
    qvsim::holdBiometricCloseCompletions();
    ASSERT_EQ(qvsim::touchFingerprint(demoSid_), 1u);
    ASSERT_TRUE(held->holds(1));
    ASSERT_TRUE(eventually([] { return qvsim::heldBiometricCloseCompletions() >= 1; }));

    auto released = std::async(std::launch::async, [&] { return driver.release(); });
    EXPECT_FALSE(eventually([&] { return isReady(released); }, REACTION_TIME))
        << "the release waits for the session's close";
    qvsim::releaseBiometricCloseCompletions();
    held->open();
    EXPECT_EQ(released.get(), 0u);
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_EQ(qvsim::openBiometricSessions(), 0u);
    EXPECT_EQ(qvsim::liveWinBioResults(), 0u);
}

// A tile torn down while its listening task waits for a stop the framework holds: the task starts
// no new listening, whether the stop comes or the 10 seconds of the steady clock run out first.
TEST_F(BiometricConcurrencyTest, TeardownWhileTheListeningTaskWaitsForAStop)
{
    install();
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    for (const bool stopComes : {true, false}) {
        SCOPED_TRACE(stopComes ? "the stop comes" : "the stop never comes");
        qvsim::setSteadyClock(1000 * SECOND);
        kestrov::BiometricCredential& tile = listeningDemoTile();
        qvlogonui::TileDriver& driver = passwordDriver();
        qvsim::holdBiometricCloseCompletions();
        tile._startBiometricOnBackground();
        ASSERT_TRUE(eventually([] { return qvsim::heldBiometricCloseCompletions() == 1; }));
        const std::size_t identifies = qvsim::winBioCalls("WinBioIdentify");

        auto released = std::async(std::launch::async, [&] { return driver.release(); });
        EXPECT_FALSE(eventually([&] { return isReady(released); }, REACTION_TIME));
        if (!stopComes) {
            qvsim::advanceSteadyClock(10 * SECOND);
            EXPECT_FALSE(eventually([&] { return isReady(released); }, REACTION_TIME))
                << "the session's own close is still to come";
        }
        qvsim::releaseBiometricCloseCompletions();
        EXPECT_EQ(released.get(), 0u);
        ASSERT_TRUE(qvsim::waitForBiometricCompletions());
        EXPECT_EQ(qvsim::winBioCalls("WinBioIdentify"), identifies) << "no new listening";
        EXPECT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY), 0u);
        EXPECT_EQ(qvsim::openBiometricSessions(), 0u);
        qvsim::useRealSteadyClock();
    }
}

// LogonUI releases a fingerprint tile while a finger's identification on it runs on the
// framework's thread and is stopping the tile's listening (the framework holds that
// WinBioCloseSession): the release waits for the identification, whose completion then returns and
// gives the module's reference back, and the framework's thread serves the next tile, on which
// demo's finger is identified.
TEST_F(BiometricConcurrencyTest, ReleasedWhileAFingersIdentificationRuns)
{
    install();
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    const std::int32_t idle = nc::moduleReferenceCounter().load();
    for (const bool forAnyone : {true, false}) {
        SCOPED_TRACE(forAnyone ? "the fingerprint tile for anyone" : "demo's fingerprint tile");
        kestrov::BiometricCredential& tile =
            forAnyone ? static_cast<kestrov::BiometricCredential&>(
                            makeBiometricTile<kestrov::BiometricOtherUserCredential>(
                                CPUS_LOGON, DeviceType::Fingerprint))
                      : makeBiometricTile<kestrov::BiometricCredential>(CPUS_LOGON, cachedDemo(),
                                                                        DeviceType::Fingerprint);
        qvlogonui::TileDriver& driver = passwordDriver();
        ASSERT_EQ(driver.select(), S_OK);
        ASSERT_TRUE(listening());
        ASSERT_TRUE(listeningTaskOver(tile));

        qvsim::holdCalls("WinBioCloseSession");
        ASSERT_EQ(qvsim::touchFingerprint(demoSid_), 1u);
        const bool stopHeld = qvsim::waitUntilHeld("WinBioCloseSession");
        auto released = std::async(std::launch::async, [&] { return driver.release(); });
        const bool releaseWaited = !eventually([&] { return isReady(released); }, REACTION_TIME);
        qvsim::releaseCalls("WinBioCloseSession");
        ASSERT_TRUE(stopHeld) << "the identification stops listening inside its completion";
        EXPECT_TRUE(releaseWaited) << "the release waits for the identification on its session";
        ASSERT_TRUE(qvsim::waitForBiometricCompletions(MUST_HAPPEN_WITHIN))
            << "the identification's completion never returned";
        ASSERT_TRUE(eventually([&] { return isReady(released); })) << "the release never returned";
        EXPECT_EQ(released.get(), 0u);
        EXPECT_TRUE(eventually([&] { return nc::moduleReferenceCounter().load() == idle; }))
            << nc::moduleReferenceCounter().load() << " module references, " << idle << " idle";
        EXPECT_EQ(qvsim::openBiometricSessions(), 0u);
        EXPECT_EQ(qvsim::liveWinBioResults(), 0u);
        EXPECT_FALSE(kestrov::BiometricCredential::identificationInProgress());
    }

    kestrov::BiometricCredential& next = listeningDemoTile();
    touch(demoSid_);
    EXPECT_TRUE(reads(FieldId::FingerprintMessage, kHelloDemo)) << "demo's finger is identified";
    EXPECT_TRUE(eventually([&] { return !next.hasPendingBackgroundTask(); }));
}

}  // namespace
}  // namespace qvtest::mfa
