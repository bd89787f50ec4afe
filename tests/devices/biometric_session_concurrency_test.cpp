// biometrics::winbio::Session under concurrent use: the callback replaced from another thread
// while completions arrive on the framework thread, where every event reaches exactly one
// callback; and the owner's last reference dropped on the framework thread, inside the session's
// own callback, or let go of on the owner's thread once the callback was cleared. This program
// also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "devices/biometrics/session.h"
#include "platform/sim/calls.h"
#include "runtime/module_thread.h"
#include "tests/devices/biometric_fixture.h"

namespace {

using biometrics::winbio::DeviceType;
using biometrics::winbio::Session;
using biometrics::winbio::WinBioEvent;

class BiometricSessionConcurrencyTest : public qvtest::BiometricTest {};

TEST_F(BiometricSessionConcurrencyTest, EveryEventReachesExactlyOneCallbackWhileItIsReplaced)
{
    constexpr int kEvents = 300;
    qvsim::addBiometricUnit(WINBIO_TYPE_FACIAL_FEATURES, 7);
    std::atomic<int> first{0};
    std::atomic<int> second{0};
    const auto counting = [](std::atomic<int>& counter) {
        return [&counter](const WinBioEvent&, const std::string&) { ++counter; };
    };

    auto session = std::make_shared<Session>(counting(first), DeviceType::Facial);
    session->Initialize();
    session->StartListening();
    ASSERT_TRUE(qvtest::eventually([] {
        return qvsim::pendingBiometricOperations(WINBIO_OPERATION_MONITOR_PRESENCE) == 1;
    }));

    std::atomic<bool> done{false};
    std::thread replacer([&] {
        for (int i = 0; !done; ++i) session->SetCallback(counting(i % 2 == 0 ? second : first));
    });
    for (int i = 0; i < kEvents; ++i)
        ASSERT_EQ(qvsim::raisePresenceChange(WINBIO_PRESENCE_CHANGE_TYPE_TRACK), 1u);
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    done = true;
    replacer.join();

    EXPECT_EQ(first + second, kEvents);
    session.reset();
}

// The owner lets go of its only reference to a listening session inside the session's own
// callback, on the framework's thread. The session outlives that completion's use of it and is
// destroyed on that thread afterwards, without waiting for its close, which only that thread
// could deliver: the close comes next, reaches nothing and gives the module's reference back, and
// the framework's thread goes on to serve the next session.
TEST_F(BiometricSessionConcurrencyTest, TheOwnersLastReferenceGoesInsideTheSessionsOwnCallback)
{
    qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 3);
    qvsim::addBiometricUnit(WINBIO_TYPE_FACIAL_FEATURES, 7);
    qvsim::setBiometricEnrolment(qvtest::ALICE_SID, WINBIO_TYPE_FINGERPRINT);
    const std::int32_t references = nc::moduleReferenceCounter().load();
    for (const DeviceType mode : {DeviceType::Fingerprint, DeviceType::Facial}) {
        SCOPED_TRACE(mode == DeviceType::Fingerprint ? "fingerprint" : "face");
        const std::size_t closes = qvsim::winBioCalls("WinBioCloseSession");
        std::atomic<int> events{0};
        // Touched by the test until the session listens, then by the callback alone.
        std::shared_ptr<Session> owner;
        owner = std::make_shared<Session>(
            [&](const WinBioEvent&, const std::string&) {
                ++events;
                owner.reset();
            },
            mode);
        owner->Initialize();
        owner->StartListening();
        const std::uint32_t operation = mode == DeviceType::Fingerprint
                                            ? WINBIO_OPERATION_IDENTIFY
                                            : WINBIO_OPERATION_MONITOR_PRESENCE;
        ASSERT_TRUE(qvtest::eventually(
            [&] { return qvsim::pendingBiometricOperations(operation) == 1; }));

        if (mode == DeviceType::Fingerprint)
            ASSERT_EQ(qvsim::touchFingerprint(qvtest::ALICE_SID), 1u);
        else
            ASSERT_EQ(qvsim::raisePresenceChange(WINBIO_PRESENCE_CHANGE_TYPE_ARRIVE), 1u);
        ASSERT_TRUE(qvsim::waitForBiometricCompletions())
            << "the completion in which the session's last owner let go never returned";
        EXPECT_EQ(owner, nullptr);
        EXPECT_EQ(events.load(), 1);
        EXPECT_EQ(qvsim::winBioCalls("WinBioCloseSession"), closes + 1);
        EXPECT_EQ(qvsim::openBiometricSessions(), 0u);
        EXPECT_EQ(nc::moduleReferenceCounter().load(), references)
            << "the close, come after the session ended, gave the module's reference back";
        EXPECT_FALSE(hasLine("ERROR", "Biometric session close did not complete in time"));
    }
}

// The owner clears the callback while the completion that ran it still works on the session (an
// unknown finger restarts the identification, whose WinBioIdentify the framework holds):
// ClearCallback returns only once that completion has let go of the session, so that the owner's
// reference is the only one left and the session ends on the owner's thread, waiting for its close.
TEST_F(BiometricSessionConcurrencyTest, ClearingTheCallbackWaitsForTheCompletionThatRanIt)
{
    qvsim::addBiometricUnit(WINBIO_TYPE_FINGERPRINT, 3);
    std::atomic<int> events{0};
    auto session = std::make_shared<Session>(
        [&](const WinBioEvent&, const std::string&) { ++events; }, DeviceType::Fingerprint);
    session->Initialize();
    session->StartListening();
    ASSERT_TRUE(qvtest::eventually(
        [] { return qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY) == 1; }));

    qvsim::holdCalls("WinBioIdentify");
    ASSERT_EQ(qvsim::touchFingerprint(""), 1u);
    ASSERT_TRUE(qvsim::waitUntilHeld("WinBioIdentify")) << "the identification restarts";
    EXPECT_EQ(events.load(), 1);
    EXPECT_TRUE(qvtest::returnsOnlyAfterTheWork(
        [&] { session->ClearCallback(); }, [] { qvsim::releaseCalls("WinBioIdentify"); },
        [&] { return session.use_count() == 1; }))
        << "ClearCallback returns once the completion let go of the session";
    ASSERT_TRUE(qvsim::waitForBiometricCompletions());
    session.reset();
    EXPECT_TRUE(hasLine("DEBUG", "Wait for biometric session cancelation is over"));
    EXPECT_EQ(events.load(), 1);
}

}  // namespace
