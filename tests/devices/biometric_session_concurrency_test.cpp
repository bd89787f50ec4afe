// biometrics::winbio::Session under concurrent use: the callback replaced from another thread
// while completions arrive on the framework thread. Every event reaches exactly one callback.
// This program also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "devices/biometrics/session.h"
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

}  // namespace
