// LogonUI's two threads select two fingerprint tiles at once, round after round: LogonUI shows
// one of them selected, the other stops listening, and one finger then draws on one tile at most
// (one identification, one load, one auto-submit). Built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <string>
#include <thread>

#include "platform/sim/biometrics.h"
#include "tests/credentials/biometric_tile_fixture.h"

namespace qvtest::mfa {
namespace {

using namespace std::chrono_literals;

struct PairRow {
    const char* name;
    bool secondForAnyone;  // the second tile is the tile for anyone, else another of demo's
};

class TwoSelectionsAtOnce : public BiometricTileTest,
                            public ::testing::WithParamInterface<PairRow> {
protected:
    kestrov::BiometricCredential& secondTile()
    {
        if (GetParam().secondForAnyone)
            return makeBiometricTile<kestrov::BiometricOtherUserCredential>(
                CPUS_LOGON, DeviceType::Fingerprint);
        return makeBiometricTile<kestrov::BiometricCredential>(CPUS_LOGON, cachedDemo(),
                                                               DeviceType::Fingerprint);
    }
};

TEST_P(TwoSelectionsAtOnce, OneFingerDrawsOnOneTileAtMost)
{
    otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer("password");
    install();
    storeDemoPassword(demoSid_, kDemoPasswordWide);
    auto& first = makeBiometricTile<kestrov::BiometricCredential>(CPUS_LOGON, cachedDemo(),
                                                                  DeviceType::Fingerprint);
    kestrov::BiometricCredential& second = secondTile();
    owner_.addNeighbour(first);
    owner_.addNeighbour(second);
    const auto settled = [&] {
        return eventually([&] {
            return first.listeningTaskStatus() != 1 && second.listeningTaskStatus() != 1 &&
                   !first.hasPendingBackgroundTask() && !second.hasPendingBackgroundTask();
        });
    };

    // Every round looks at the readers; every eighth also puts demo's finger on them.
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<int> arrived{0};
        const auto selectAtOnce = [&](kestrov::BiometricCredential* tile) {
            ++arrived;
            while (arrived.load() < 2) std::this_thread::yield();
            BOOL autoLogon = FALSE;
            return tile->SetSelected(&autoLogon);
        };
        auto one = std::async(std::launch::async, selectAtOnce, &first);
        auto other = std::async(std::launch::async, selectAtOnce, &second);
        ASSERT_EQ(one.wait_for(60s), std::future_status::ready) << "a selection did not return";
        ASSERT_EQ(other.wait_for(60s), std::future_status::ready) << "a selection did not return";
        EXPECT_EQ(one.get(), S_OK);
        EXPECT_EQ(other.get(), S_OK);
        ASSERT_TRUE(settled()) << "the listening starts did not end";
        ASSERT_TRUE(qvsim::waitForBiometricCompletions());
        ASSERT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY), 1u)
            << "no tile listens, or both do";
        kestrov::BiometricCredential& shown = first.isListening() ? first : second;

        if (round % 8 == 7) {
            const std::size_t before = owner_.autoSubmits().size();
            EXPECT_EQ(qvsim::touchFingerprint(demoSid_), 1u) << "the finger reached both tiles";
            ASSERT_TRUE(qvsim::waitForBiometricCompletions());
            ASSERT_TRUE(eventually([&] { return owner_.autoSubmits().size() > before; }));
            ASSERT_TRUE(settled());
            EXPECT_EQ(owner_.autoSubmits().size(), before + 1) << "one finger drew on two tiles";
            EXPECT_EQ(owner_.autoSubmits().back(), shown.getId());
        }

        // LogonUI lets go of the tile it shows before the next round.
        EXPECT_EQ(shown.SetDeselected(), S_OK);
        ASSERT_TRUE(notListening());
        ASSERT_TRUE(settled());
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, TwoSelectionsAtOnce,
                         ::testing::Values(PairRow{"DemosTwoTiles", false},
                                           PairRow{"DemosTileAndTheTileForAnyone", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvtest::mfa
