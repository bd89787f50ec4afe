// LogonUI's two threads select two fingerprint tiles at once, round after round: LogonUI shows
// one of them selected, the other stops listening, and one finger then draws on one tile at most
// (one identification, one load, one auto-submit). And the same held at its seam: a selection
// whose telling of the tile it replaced is overtaken by a new selection of that tile, and a
// deselection held between its look at the record and its act while the tile is selected again.
// Built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/biometrics.h"
#include "platform/sim/seams.h"
#include "runtime/seams.h"
#include "tests/credentials/biometric_tile_fixture.h"

namespace qvtest::mfa {
namespace {

using namespace std::chrono_literals;

struct PairRow {
    const char* name;
    bool secondForAnyone;  // the second tile is the tile for anyone, else another of demo's
};

// Two fingerprint tiles of one provider face, each told when the other is selected; demo's
// password kept and his login flow asking for the password alone, so that his finger ends in an
// auto-submit.
class TwoFingerprintTilesTest : public BiometricTileTest {
protected:
    void neighbours(kestrov::BiometricCredential& first, kestrov::BiometricCredential& second)
    {
        first_ = &first;
        second_ = &second;
        owner_.addNeighbour(first);
        owner_.addNeighbour(second);
    }
    void installDemo()
    {
        otherUsers_["demo"].adaptiveAnswer = flow::adaptiveAnswer("password");
        install();
        storeDemoPassword(demoSid_, kDemoPasswordWide);
    }
    // Neither tile's listening start nor load still runs.
    bool settled()
    {
        return eventually([&] {
            return first_->listeningTaskStatus() != 1 && second_->listeningTaskStatus() != 1 &&
                   !first_->hasPendingBackgroundTask() && !second_->hasPendingBackgroundTask();
        });
    }
    // The first tile alone listens, and demo's finger draws on it once; then LogonUI lets it go.
    void expectTheFirstTileAloneTakesTheFinger(const char* whyNotListening)
    {
        ASSERT_TRUE(settled()) << "the listening starts did not end";
        ASSERT_TRUE(qvsim::waitForBiometricCompletions());
        EXPECT_EQ(qvsim::pendingBiometricOperations(WINBIO_OPERATION_IDENTIFY), 1u)
            << "no tile listens, or both do";
        EXPECT_TRUE(first_->isListening()) << whyNotListening;
        EXPECT_FALSE(second_->isListening()) << "a tile the record does not name listens";

        EXPECT_EQ(qvsim::touchFingerprint(demoSid_), 1u);
        ASSERT_TRUE(qvsim::waitForBiometricCompletions());
        ASSERT_TRUE(eventually([&] { return !owner_.autoSubmits().empty(); }))
            << "the finger drew on no tile";
        ASSERT_TRUE(settled());
        EXPECT_EQ(owner_.autoSubmits(), std::vector<std::string>{first_->getId()});
        EXPECT_EQ(first_->SetDeselected(), S_OK);
        ASSERT_TRUE(notListening());
    }

private:
    kestrov::BiometricCredential* first_ = nullptr;
    kestrov::BiometricCredential* second_ = nullptr;
};

class TwoSelectionsAtOnce : public TwoFingerprintTilesTest,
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
    installDemo();
    auto& first = makeBiometricTile<kestrov::BiometricCredential>(CPUS_LOGON, cachedDemo(),
                                                                  DeviceType::Fingerprint);
    kestrov::BiometricCredential& second = secondTile();
    neighbours(first, second);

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

// LogonUI's call on its other thread while a thread is held at a seam: started on a thread of its
// own, it has either returned or waits for the selection lock the held thread holds when this
// returns (no sleep orders the two).
std::future<HRESULT> playBesideHeld(std::function<HRESULT()> call)
{
    const std::size_t contended = qvsim::seamCount(nc::seams::kSelectionLockContended);
    std::future<HRESULT> played = std::async(std::launch::async, std::move(call));
    EXPECT_TRUE(eventually([&] {
        return isReady(played) ||
               qvsim::seamCount(nc::seams::kSelectionLockContended) > contended;
    })) << "the other thread's call neither returned nor waited for the selection";
    return played;
}

// Where a deselection of the first tile stops between its look at the record and its act.
enum class HeldDeselection {
    // The other tile's selection tells the first one, whose look found it not selected.
    Telling,
    // LogonUI's SetDeselected of the first tile has written the record.
    SetDeselected,
};

struct HeldRow {
    const char* name;
    bool forAnyone;  // the first tile is the tile for anyone, else demo's fingerprint tile
    HeldDeselection held;
};

class SelectedAgainWhileDeselecting : public TwoFingerprintTilesTest,
                                      public ::testing::WithParamInterface<HeldRow> {};

// The first tile is selected and listens. A deselection of it is held between its look at the
// record and its act, while LogonUI's other thread selects it again. Let go, the two come one
// after the other, whichever order: the record names the first tile, it listens, the other tile
// does not, and demo's finger draws on the first tile once.
TEST_P(SelectedAgainWhileDeselecting, TheNewSelectionStandsAndListens)
{
    installDemo();
    kestrov::BiometricCredential& first =
        GetParam().forAnyone
            ? static_cast<kestrov::BiometricCredential&>(
                  makeBiometricTile<kestrov::BiometricOtherUserCredential>(
                      CPUS_LOGON, DeviceType::Fingerprint))
            : makeBiometricTile<kestrov::BiometricCredential>(CPUS_LOGON, cachedDemo(),
                                                              DeviceType::Fingerprint);
    auto& second = makeBiometricTile<kestrov::BiometricCredential>(CPUS_LOGON, cachedDemo(),
                                                                   DeviceType::Fingerprint);
    neighbours(first, second);
    BOOL autoLogon = FALSE;
    ASSERT_EQ(first.SetSelected(&autoLogon), S_OK);
    ASSERT_TRUE(listening());
    ASSERT_TRUE(settled());

    const bool telling = GetParam().held == HeldDeselection::Telling;
    const char* seam = telling ? nc::seams::kSelectionEndLooked : nc::seams::kDeselectionRecorded;
    qvsim::holdSeam(seam, 1);
    auto deselecting = std::async(std::launch::async, [&] {
        BOOL value = FALSE;
        return telling ? second.SetSelected(&value) : first.SetDeselected();
    });
    ASSERT_TRUE(qvsim::waitUntilSeamHeld(seam)) << "the deselection never came to its seam";
    auto again = playBesideHeld([&] {
        BOOL value = FALSE;
        return first.SetSelected(&value);
    });
    qvsim::releaseSeam(seam);
    ASSERT_EQ(deselecting.wait_for(60s), std::future_status::ready) << "a call did not return";
    ASSERT_EQ(again.wait_for(60s), std::future_status::ready) << "a selection did not return";
    EXPECT_EQ(deselecting.get(), S_OK);
    EXPECT_EQ(again.get(), S_OK);
    EXPECT_TRUE(first.selectionSequence().has_value()) << "the record does not name the tile";
    expectTheFirstTileAloneTakesTheFinger("the held deselection ended the new selection");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SelectedAgainWhileDeselecting,
    ::testing::Values(HeldRow{"FingerprintTileTold", false, HeldDeselection::Telling},
                      HeldRow{"FingerprintTileSetDeselected", false,
                              HeldDeselection::SetDeselected},
                      HeldRow{"TileForAnyoneTold", true, HeldDeselection::Telling},
                      HeldRow{"TileForAnyoneSetDeselected", true, HeldDeselection::SetDeselected}),
    [](const auto& info) { return std::string(info.param.name); });

// The first tile is selected and listens. LogonUI's second thread selects the other tile: the
// record names it, and the thread is held before it tells the first tile. Meanwhile LogonUI's own
// thread selects the first tile again: it waits for the whole of the other selection (its
// telling included), then tells the other tile. The first tile alone listens, and one finger
// draws on it once.
TEST_P(TwoSelectionsAtOnce, ATellingOvertakenByANewSelectionOfTheTileEndsNothing)
{
    installDemo();
    auto& first = makeBiometricTile<kestrov::BiometricCredential>(CPUS_LOGON, cachedDemo(),
                                                                  DeviceType::Fingerprint);
    kestrov::BiometricCredential& second = secondTile();
    neighbours(first, second);
    BOOL autoLogon = FALSE;
    ASSERT_EQ(first.SetSelected(&autoLogon), S_OK);
    ASSERT_TRUE(listening());
    ASSERT_TRUE(settled());

    std::promise<void> held;
    std::promise<void> letGo;
    std::shared_future<void> letGoSeen = letGo.get_future().share();
    const std::uint64_t firstSerial = first.serial();
    owner_.holdSelectionMoves([&, letGoSeen](std::uint64_t replaced) {
        if (replaced != firstSerial) return;
        held.set_value();
        letGoSeen.wait();
    });
    auto overtaken = std::async(std::launch::async, [&] {
        BOOL value = FALSE;
        return second.SetSelected(&value);
    });
    ASSERT_EQ(held.get_future().wait_for(60s), std::future_status::ready)
        << "the other tile's selection never came to tell the first one";
    owner_.holdSelectionMoves(nullptr);
    auto again = playBesideHeld([&] {
        BOOL value = FALSE;
        return first.SetSelected(&value);
    });
    letGo.set_value();
    ASSERT_EQ(overtaken.wait_for(60s), std::future_status::ready) << "a selection did not return";
    ASSERT_EQ(again.wait_for(60s), std::future_status::ready) << "a selection did not return";
    EXPECT_EQ(again.get(), S_OK);
    EXPECT_EQ(overtaken.get(), S_OK);
    expectTheFirstTileAloneTakesTheFinger("the overtaken telling ended the first tile's selection");
}

INSTANTIATE_TEST_SUITE_P(Pairs, TwoSelectionsAtOnce,
                         ::testing::Values(PairRow{"DemosTwoTiles", false},
                                           PairRow{"DemosTileAndTheTileForAnyone", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qvtest::mfa
