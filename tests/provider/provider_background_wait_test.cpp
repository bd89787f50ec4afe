// A card change while a tile still has background work: the refresh thread waits for the tile in
// turns of 5 seconds of the steady clock, re-queueing the change after each turn, and refreshes
// within one 50-millisecond step once the work is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "platform/sim/machine.h"
#include "provider/provider.h"
#include "tests/mfa/mfa_fixture.h"
#include "tests/support/steady_clock_driver.h"

namespace {

using qvtest::eventually;
using qvtest::SECOND;
using qvtest::mfa::TestMfaTile;

// A test tile whose pending background work the test switches on and off.
class BusyTile : public TestMfaTile {
public:
    using TestMfaTile::TestMfaTile;
    std::atomic<bool> busy{false};
    bool hasPendingBackgroundTask() override
    {
        return busy.load() || TestMfaTile::hasPendingBackgroundTask();
    }
};

class BackgroundWaitTest : public qvtest::mfa::MfaTileTest {
protected:
    void TearDown() override
    {
        if (provider_ != nullptr) provider_->setCredentialsForTest({});
        MfaTileTest::TearDown();
    }
};

TEST_F(BackgroundWaitTest, ACardChangeWaitsForTheTilesWorkInTurnsAndThenRefreshes)
{
    installWithProvider();
    auto [made, hr] = kestrov::Credential::create<BusyTile>(
        CPUS_LOGON, DWORD{0}, static_cast<kestrov::CredentialOwner*>(provider_), alice());
    ASSERT_EQ(hr, S_OK);
    const auto& tile = made;  // a reference, not a binding: clang 14 cannot capture those
    ASSERT_TRUE(eventually([&] { return !tile->TestMfaTile::hasPendingBackgroundTask(); }));
    tile->busy = true;
    provider_->setCredentialsForTest({tile});
    qvsim::setSteadyClock(1000 * SECOND);

    qvtest::StderrCapture capture;
    const auto count = [&](const std::string& level, const std::string& text) {
        const auto all = lines(capture);
        return std::count(all.begin(), all.end(), qvtest::LogLine{level, text});
    };
    const std::string waiting =
        "Waiting for the credentials with pending background tasks before refreshing the "
        "credentials";
    const std::string requeued =
        "Credentials still have pending background tasks, re-queueing the smartcard refresh event";

    static_cast<kestrov::CredentialOwner*>(provider_)->enableRefreshUIEvents();
    provider_->_startRefreshEventsMonitorThread();
    nc::smartcard::SmartCardsByUser inserted;
    inserted["alice@corp.example.com"].push_back({});
    provider_->_onReadersChanged(inserted, {});
    ASSERT_TRUE(eventually([&] { return count("INFO", waiting) == 1; }));

    // Each 5 seconds of the clock end a turn: the change goes back into the queue and waits again.
    for (int turn = 1; turn <= 2; ++turn) {
        ASSERT_TRUE(eventually([&] {
            if (count("WARN", requeued) >= turn) return true;
            qvsim::advanceSteadyClock(SECOND);
            std::this_thread::sleep_for(qvtest::REACTION_TIME);
            return count("WARN", requeued) >= turn;
        }));
        ASSERT_TRUE(eventually([&] { return count("INFO", waiting) == turn + 1; }));
    }
    EXPECT_EQ(provider_->peekRefreshReason().reason, kestrov::RefreshReason::None);

    // The work ends: within the next 50-millisecond step the change becomes the refresh.
    tile->busy = false;
    ASSERT_TRUE(eventually([&] {
        if (provider_->peekRefreshReason().reason == kestrov::RefreshReason::SmartcardChanged)
            return true;
        qvsim::advanceSteadyClock(50'000'000);
        std::this_thread::sleep_for(qvtest::REACTION_TIME);
        return provider_->peekRefreshReason().reason == kestrov::RefreshReason::SmartcardChanged;
    }));
    EXPECT_EQ(count("WARN", requeued), 2);
}

}  // namespace
