// The biometric tiles of a real enumeration between LogonUI's thread, the framework's completion
// thread, the tiles' listening tasks and loads, and the provider's end: a workgroup computer that
// hides the last user name, passwordless sign-in on, a fingerprint reader and a face camera, demo
// enrolled for both with his password kept for biometric sign-in. Built under ThreadSanitizer too;
// a data race, a deadlock or a use of something freed fails these tests.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "credentials/biometric_credential.h"
#include "credentials/biometric_other_user_credential.h"
#include "platform/module_thread.h"
#include "platform/ole32.h"
#include "platform/sim/biometrics.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "platform/winbio.h"
#include "provider/module.h"
#include "provider/refresh_event.h"
#include "storage/ncrypt/biometric_secret.h"
#include "storage/preferences.h"
#include "tests/provider/enumeration_fixture.h"
#include "tests/support/stderr_capture.h"
#include "tiles/field_ids.h"

namespace {

using qvtest::eventually;
using qvtest::isReady;
using qvtest::REACTION_TIME;
using qvtest::SECOND;
using qvtest::enumeration::Count;
using qvtest::enumeration::EnumerationTest;
using qvtestidp::Endpoint;
namespace flow = qvtest::flow;

class BiometricLifetimeTest : public EnumerationTest {
protected:
    void SetUp() override
    {
        EnumerationTest::SetUp();
        qvsim::setRegistryDword(qvsim::SYSTEM_POLICIES_KEY, "DontDisplayLastUserName", 1);
        qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 1);
        qvsim::addBiometricUnit(WINBIO_TYPE_FACIAL_FEATURES, 2);
        qvsim::setBiometricEnrolment(demoSid_,
                                     WINBIO_TYPE_FINGERPRINT | WINBIO_TYPE_FACIAL_FEATURES);
    }

    // demo's array, the enumeration, and demo's password kept for biometric sign-in.
    void startDemo()
    {
        start(CPUS_LOGON, {"demo"}, {{"passwordless_enabled", true}});
        const std::u16string password = u"demo-pw-1";
        kestrov::ncryptutil::StoreUserBiometricSecret(
            demoSid_, nc::SecureWString(password.data(), password.size()));
        const Count answer = enumerate();
        ASSERT_EQ(answer.hr, S_OK);
    }

    // The position of the first biometric tile of `method`, for demo or for anyone.
    DWORD biometricTile(nc::LastUsedAuthenticationMethod method, bool forAnyone)
    {
        const auto all = tiles();
        for (std::size_t i = 0; i < all.size(); ++i) {
            auto* tile = dynamic_cast<kestrov::BiometricCredential*>(all[i].get());
            if (tile == nullptr || tile->getAuthMethod() != method) continue;
            const bool anyone =
                dynamic_cast<kestrov::BiometricOtherUserCredential*>(tile) != nullptr;
            if (anyone == forAnyone) return static_cast<DWORD>(i);
        }
        ADD_FAILURE() << "no such biometric tile";
        return 0;
    }

    static bool identifying()
    {
        return eventually(
            [] { return qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY) == 1; });
    }
};

// demo's finger identified again and again on the tile for anyone (which sets its user on the
// framework's thread, and drops it when selected again), while LogonUI's thread reads the tile's
// SID and answers refresh enumerations, whose default search reads every tile's user.
TEST_F(BiometricLifetimeTest, UserSetByIdentificationsWhileLogonUIReadsIt)
{
    otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer("2ndfactor");
    // Held: an event held back while a load runs is replayed after a quiet turn of the refresh
    // thread, which the test lets pass on this clock.
    qvsim::setSteadyClock(1000 * SECOND);
    startDemo();
    // demo last signed in with a method no tile offers here: the search reads every tile.
    const std::shared_ptr<kestrov::User> demo = tiles().at(0)->getUser();
    ASSERT_NE(demo, nullptr);
    nc::Preferences().SetLastAuthenticatedUserSid(demoSid_);
    nc::Preferences(demo->getLogonName()).SetLastUsedAuthenticationMethod(nc::kSmartcard);
    ASSERT_EQ(enumerate().hr, S_OK);

    const DWORD index = biometricTile(nc::kBiometricFingerprint, true);
    const std::shared_ptr<kestrov::Credential> anyone = tiles().at(index);
    qvlogonui::TileDriver& driver = take(index);
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(identifying());

    std::atomic<bool> stop{false};
    std::atomic<int> identified{0};
    std::thread sensor([&] {
        while (!stop.load()) {
            identified += static_cast<int>(qvsim::touchFingerprint(demoSid_));
            qvsim::waitForBiometricCompletions();
            std::this_thread::yield();
        }
    });

    const DWORD cancel = kestrov::toIndex(kestrov::FieldId::Retry);
    qvtest::StderrCapture capture;
    int refreshes = 0;
    for (int round = 0; round < 20; ++round) {
        LPWSTR sid = nullptr;
        if (anyone->GetUserSid(&sid) == S_OK) CoTaskMemFree(sid);
        provider_->pushAutoSubmitEvent("a tile of another list");
        if (qvtest::advanceSteadyClockUntil(
                [&] {
                    return provider_->peekRefreshReason().reason ==
                           kestrov::RefreshReason::AutoSubmit;
                },
                SECOND, 10)) {
            const Count answer = enumerate();
            EXPECT_EQ(answer.hr, S_OK);
            EXPECT_EQ(answer.autoLogon, FALSE);
            ++refreshes;
        }
        // The layout for the finger's user offers no "Cancel" (a click on it does nothing): once
        // that layout stands, the user leaves the tile and comes back, which drops the user and
        // listens for anyone again.
        anyone->CommandLinkClicked(cancel);
        EXPECT_TRUE(eventually([&] { return !anyone->hasPendingBackgroundTask(); }));
        ASSERT_EQ(driver.deselect(), S_OK);
        ASSERT_EQ(driver.select(), S_OK);
    }
    stop = true;
    sensor.join();
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    // The tile quiet before LogonUI's end: the stand-in frees its events sink once it let go of
    // the tile, even while a call of the tile's tasks still holds a reference to it.
    auto* listening = dynamic_cast<kestrov::BiometricCredential*>(anyone.get());
    ASSERT_NE(listening, nullptr);
    EXPECT_TRUE(eventually([&] {
        return listening->listeningTaskStatus() != 1 && !anyone->hasPendingBackgroundTask();
    }));
    EXPECT_GT(identified.load(), 1);
    EXPECT_GT(refreshes, 0);
    EXPECT_EQ(capture.text().find("Could not load last used logged-in user"), std::string::npos)
        << "the default search went over the tiles";
}

// LogonUI lets go of the tile and then of the provider while demo's fingerprint tile loads his
// status (the identity server holds the answer) and the framework holds the close of its session.
// The release waits for both; the load's auto-submit (a password-only status), asked for once the
// link is detached, does nothing; afterwards every session is closed, every result given back,
// and the module can be unloaded once its threads have ended.
TEST_F(BiometricLifetimeTest, ReleasedWhileAnIdentificationLoadsAndClosesAreHeld)
{
    otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer("password");
    startDemo();
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Adaptive, flow::heldBy(held), 1);
    const DWORD index = biometricTile(nc::kBiometricFingerprint, false);
    qvlogonui::TileDriver& driver = take(index);
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(identifying());

    qvtest::StderrCapture capture;
    qvsim::holdBiometricCloseCompletions();
    ASSERT_EQ(qvsim::touchFingerprint(demoSid_), 1u);
    ASSERT_TRUE(held->holds(1));
    ASSERT_TRUE(eventually([] { return qvsim::heldBiometricCloseCompletions() >= 1; }));

    // LogonUI's end: its reference to the tile, with the tile still advised so that the load
    // goes on to its post-load actions, then the provider after UnAdvise.
    EXPECT_GT(driver.release(), 0u) << "the provider's list still holds the tile";
    ASSERT_EQ(provider_->UnAdvise(), S_OK);
    kestrov::Provider* provider = std::exchange(provider_, nullptr);
    auto released = std::async(std::launch::async, [provider] { return provider->Release(); });
    EXPECT_FALSE(eventually([&] { return isReady(released); }, REACTION_TIME))
        << "the release waits for the close and the load";
    qvsim::releaseBiometricCloseCompletions();
    held->open();
    EXPECT_EQ(released.get(), 0u);

    EXPECT_NE(capture.text().find("_onMFALoadedInBackground"), std::string::npos)
        << "the load ended and asked for its auto-submit";
    EXPECT_EQ(events_.references(), 0);
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_EQ(qvsim::openBiometricSessions(), 0u);
    EXPECT_EQ(qvsim::liveWinBioResults(), 0u);
    EXPECT_TRUE(eventually([] { return DllCanUnloadNow() == S_OK; }));
}

// LogonUI lets go of demo's listening fingerprint tile and of the provider; the close of the
// tile's framework session releases the wait of the session's end from inside the module's
// completion routine, which the framework then holds before it returns. Every object and thread
// of the module is gone, yet the module must not be unloaded while that routine still runs its
// code: DllCanUnloadNow answers S_FALSE until it has returned.
TEST_F(BiometricLifetimeTest, NotUnloadableWhileTheCloseRoutineStillRuns)
{
    otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer("password");
    startDemo();
    const DWORD index = biometricTile(nc::kBiometricFingerprint, false);
    qvlogonui::TileDriver& driver = take(index);
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(identifying());

    qvsim::holdBiometricCloseRoutines();
    driver.release();
    ASSERT_EQ(provider_->UnAdvise(), S_OK);
    kestrov::Provider* provider = std::exchange(provider_, nullptr);
    auto released = std::async(std::launch::async, [provider] { return provider->Release(); });
    const bool releaseEnded = eventually([&] { return isReady(released); });
    const bool routineHeld =
        eventually([] { return qvsim::heldBiometricCloseRoutines() == 1; });
    const bool threadsEnded = eventually([] { return qvsim::moduleThreadsRunning() == 0; });
    const HRESULT whileHeld = DllCanUnloadNow();
    qvsim::releaseBiometricCloseRoutines();
    ASSERT_TRUE(releaseEnded) << "the release ends once the close has reached the session";
    EXPECT_EQ(released.get(), 0u);
    ASSERT_TRUE(routineHeld) << "the close's routine gives its result back";
    ASSERT_TRUE(threadsEnded) << "no thread of the module runs any more";
    EXPECT_EQ(whileHeld, S_FALSE) << "the close's routine still runs in the module";

    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    EXPECT_FALSE(qvsim::biometricRoutineRunning());
    EXPECT_EQ(qvsim::liveWinBioResults(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
