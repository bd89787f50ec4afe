// A tile's UI manager shared by a background task and LogonUI's thread: the task sends its changes
// in transactions while LogonUI advises, un-advises and makes immediate changes. Run under
// ThreadSanitizer too: a data race is a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/simulated_machine.h"
#include "tests/tiles/test_tile.h"

namespace {

using qvtest::TileSinkSession;

class UIManagerConcurrencyTest : public qvtest::SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        // Thousands of changes: the log would only slow the threads down.
        nc::logging::exchangeLevel(nc::logging::ERROR);
    }
};

TEST_F(UIManagerConcurrencyTest, BackgroundTransactionsBesideAdviseUnAdviseAndImmediateChanges)
{
    const auto tile = qvtest::makeTestTile();
    TileSinkSession session(*tile);
    kestrov::UIManager& ui = tile->uiManager;
    constexpr int kRounds = 300;

    std::atomic<bool> backgroundDone{false};
    std::thread background([&] {
        for (int round = 0; round < kRounds; ++round) {
            ui._startTransactionalMode();
            kestrov::UIManager::_endTransactionalModeOnExit end(ui);
            ui.DeleteFieldComboBoxItem(14, 0);
            ui.SetFieldString(32, u"round " + std::u16string(1, u'0' + round % 10));
            ui.SetFieldState(32, CPFS_DISPLAY_IN_SELECTED_TILE);
            ui.SetFieldInteractiveState(8, CPFIS_FOCUSED);
            ui.SetFieldSubmitButton(27, 32);
            if (round % 3 == 0) {
                // A nested routine of the task.
                ui._startTransactionalMode();
                kestrov::UIManager::_endTransactionalModeOnExit innerEnd(ui);
                ui.SetFieldState(42, CPFS_HIDDEN);
            }
        }
        backgroundDone = true;
    });

    // LogonUI's thread.
    int round = 0;
    while (!backgroundDone.load() || round < 50) {
        EXPECT_EQ(tile->Advise(&session.sink()), S_OK);
        ui.SetFieldState(12, round % 2 ? CPFS_HIDDEN : CPFS_DISPLAY_IN_SELECTED_TILE);
        ui._startTransactionalMode();
        ui.SetFieldString(7, u"Name");
        ui._endTransactionalMode();
        EXPECT_EQ(tile->UnAdvise(), S_OK);
        ui.SetFieldState(12, CPFS_HIDDEN);  // unadvised: goes nowhere
        ++round;
    }
    background.join();

    EXPECT_EQ(session.sink().referencesHeldByModule(), 0);

    // Every transaction was closed and nothing was left queued for a later batch.
    ASSERT_EQ(tile->Advise(&session.sink()), S_OK);
    session.forget();
    ui._startTransactionalMode();
    ui._endTransactionalMode();
    EXPECT_EQ(session.calls(), (std::vector<std::string>{"BeginFieldUpdates()", "EndFieldUpdates()",
                                                         "BeginFieldUpdates()", "EndFieldUpdates()"}));
    EXPECT_EQ(tile->UnAdvise(), S_OK);
    EXPECT_EQ(session.sink().referencesHeldByModule(), 0);
}

}  // namespace
