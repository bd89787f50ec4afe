// The multi-factor tile's state shared between LogonUI's thread, the load's thread and the
// provider's refresh thread; built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace qvtest::mfa
