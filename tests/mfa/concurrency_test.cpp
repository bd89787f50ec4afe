// The multi-factor tile's state shared between LogonUI's thread, the load's thread and the
// provider's refresh thread; built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "environment/environment.h"
#include "tests/mfa/mfa_fixture.h"

namespace qvtest::mfa {
namespace {

using qvtestidp::Endpoint;

using MfaConcurrency = MfaTileTest;

TEST_F(MfaConcurrency, PendingTaskAskedFromAnotherThreadWhileLogonUISelectsReloadsAndDeselects)
{
    installWithProvider();
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    TestMfaTile& t = tile();

    // The provider's refresh thread, as it asks before a re-enumeration.
    std::atomic<bool> stop{false};
    std::atomic<int> pendingSeen{0};
    std::thread refreshThread([&] {
        while (!stop.load())
            if (t.hasPendingBackgroundTask()) ++pendingSeen;
    });

    const auto held = gate();
    server_->setEndpointScript(Endpoint::Adaptive, flow::heldBy(held), 1);
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(held->holds(1));
    // The asking thread sees the load running at least once, whatever the interleaving.
    ASSERT_TRUE(eventually([&] { return pendingSeen.load() > 0; }));
    EXPECT_EQ(driver.deselect(), S_OK);
    held->open();
    ASSERT_TRUE(loadFinished());
    EXPECT_EQ(driver.deselect(), S_OK);
    EXPECT_EQ(driver.select(), S_OK);
    t._reloadMFA(false);
    ASSERT_TRUE(loadFinished());
    EXPECT_EQ(driver.deselect(), S_OK);

    stop = true;
    refreshThread.join();
    EXPECT_FALSE(t.hasPendingBackgroundTask());
    EXPECT_EQ(t.loadedInBackgroundCalls.load(), 2);
}

TEST_F(MfaConcurrency, ListAndCheckBoxChoicesWhileALoadLaysTheTileOut)
{
    installWithProvider();
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Adaptive, flow::heldBy(held), 1);
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(held->holds(1));

    held->open();
    // LogonUI goes on taking the user's choices while the load's thread lays the tile out.
    do {
        driver.setComboBoxSelectedValue(toIndex(FieldId::SecondFactorMethods), 0);
        driver.setComboBoxSelectedValue(toIndex(FieldId::SecondFactorDevices), 0);
        driver.setCheckboxValue(toIndex(FieldId::SuggestFirstLoginDontAskAgain), TRUE);
    } while (tile().hasPendingBackgroundTask());
    ASSERT_TRUE(loadFinished());
    EXPECT_EQ(tile().loadedInBackgroundCalls.load(), 1);
}

TEST_F(MfaConcurrency, GracePeriodLinkPressedWhileAResolutionRunsAndItsLayoutClearsTheFlag)
{
    alice_.factors = {};  // no second factor to switch to
    installWithProvider({{"grace_period", 5}});
    nc::Environment& environment = nc::getEnvironment();
    environment.gracePeriodPasswordOnly = true;
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Adaptive, flow::heldBy(held), 1);
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(held->holds(1));

    // Pressed on LogonUI's thread while the resolution's checks run on theirs: the flag turns
    // over at once, and the running load is kept.
    StderrCapture capture;
    tile()._handleGracePeriodBtnAction();
    EXPECT_TRUE(environment.skipGraceValidation.load());
    EXPECT_TRUE(has(lines(capture), "DEBUG", "Load Mfas Task is already running"));

    // The running load's layout finds the flag set and no second factor, and clears it.
    held->open();
    ASSERT_TRUE(loadFinished());
    EXPECT_FALSE(environment.skipGraceValidation.load());
    EXPECT_EQ(driver.shown(toIndex(FieldId::GracePeriodBottom)).state,
              CPFS_DISPLAY_IN_SELECTED_TILE);
}

}  // namespace
}  // namespace qvtest::mfa
