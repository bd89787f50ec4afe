// The multi-factor tile's state shared between LogonUI's thread, the load's thread and the
// provider's refresh thread; built under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    // over at once, and a load of its own starts behind the running one, which goes stale.
    StderrCapture capture;
    tile()._handleGracePeriodBtnAction();
    EXPECT_TRUE(environment.skipGraceValidation.load());
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "Launching background task: MFACredential::_loadMfaOnBackground"));

    // The new load's layout finds the flag set and no second factor, and clears it; the stale
    // one lays nothing out.
    held->open();
    ASSERT_TRUE(loadFinished());
    EXPECT_EQ(tile().loadedInBackgroundCalls.load(), 1);
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "The tile's attempt changed while loading the MFA information, skipping the "
                    "UI configuration"));
    EXPECT_FALSE(environment.skipGraceValidation.load());
    EXPECT_EQ(driver.shown(toIndex(FieldId::GracePeriodBottom)).state,
              CPFS_DISPLAY_IN_SELECTED_TILE);
}

// What LogonUI shows of the tile, field by field, and what the tile keeps of each field's
// states: one line per field.
std::string screenText(qvlogonui::TileDriver& driver, TestMfaTile& t)
{
    std::ostringstream out;
    for (DWORD id = 0; id < kestrov::FIELD_COUNT; ++id) {
        const auto shown = driver.shown(id);
        out << id << ": shown " << shown.state << "/" << shown.interactive << " \""
            << shown.text.value_or("") << "\", kept " << t.fields[id]->state.load() << "/"
            << t.fields[id]->interactiveState.load() << "\n";
    }
    return out.str();
}

// A load held while LogonUI's thread makes its attempt stale (or not), then let go.
struct OvertakenLoadCase {
    const char* name;
    // The user's read is held too: the seam in front of a load that reads it on its own thread.
    bool holdUserRead;
    std::function<void(TestMfaTile&, qvlogonui::TileDriver&)> meanwhile;
    // Whether the tile ends laid out for alice (a newer load, or the same attempt's).
    bool laidOut;
};
void PrintTo(const OvertakenLoadCase& c, std::ostream* os) { *os << c.name; }

class MfaOvertakenLoad : public MfaTileTest,
                        public ::testing::WithParamInterface<OvertakenLoadCase> {};

// Whatever LogonUI's thread does while a load resolves, the tile ends showing its current
// attempt's screen: a load that a reset, Cancel, Retry or a newer load overtook resolves no
// missing user and draws nothing, and a newer load lays the tile out once.
TEST_P(MfaOvertakenLoad, TheTileShowsItsCurrentAttempt)
{
    const OvertakenLoadCase& c = GetParam();
    installWithProvider();
    const auto serverHeld = gate();
    std::atomic<bool> atServer{false};
    server_->setEndpointScript(
        Endpoint::Adaptive,
        [serverHeld, &atServer](const qvtestidp::Exchange& exchange) {
            atServer = true;
            serverHeld->wait();
            return exchange.normalAnswer();
        },
        1);
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    TestMfaTile& t = tile();
    const auto userHeld = gate();
    std::atomic<bool> atUserRead{false};
    if (c.holdUserRead)
        t.holdFirstUserReadElsewhere([userHeld, &atUserRead] {
            atUserRead = true;
            userHeld->wait();
        });
    StderrCapture capture;
    ASSERT_EQ(driver.select(), S_OK);
    // Held where the load is: at its read of the tile's user, or at the server.
    ASSERT_TRUE(eventually([&] { return atServer.load() || atUserRead.load(); }));

    c.meanwhile(t, driver);
    const std::string current = screenText(driver, t);
    userHeld->open();
    serverHeld->open();
    ASSERT_TRUE(loadFinished());

    const auto logged = lines(capture);
    for (const LogLine& line : logged) EXPECT_NE(line.level, "ERROR") << line.text;
    if (c.laidOut) {
        EXPECT_EQ(t.uiConfiguredCalls.load(), 1) << "one layout, the current attempt's";
        EXPECT_EQ(t.loadedInBackgroundCalls.load(), 1);
        EXPECT_EQ(driver.shown(toIndex(FieldId::Submit)).state, CPFS_DISPLAY_IN_SELECTED_TILE);
        EXPECT_EQ(driver.shown(toIndex(FieldId::Password)).state,
                  CPFS_DISPLAY_IN_SELECTED_TILE);
        EXPECT_EQ(driver.shown(toIndex(FieldId::Status)).state, CPFS_HIDDEN);
        EXPECT_EQ(driver.shown(toIndex(FieldId::Retry)).state, CPFS_HIDDEN);
    } else {
        EXPECT_EQ(t.uiConfiguredCalls.load(), 0);
        EXPECT_EQ(t.loadedInBackgroundCalls.load(), 0);
        EXPECT_EQ(screenText(driver, t), current) << "the stale load drew on the tile";
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const LogLine& line) {
            return line.level == "DEBUG" &&
                   line.text.starts_with("The tile's attempt changed ");
        }));
    }
}

INSTANTIATE_TEST_SUITE_P(
    , MfaOvertakenLoad,
    ::testing::Values(
        OvertakenLoadCase{"Cancel: the user dropped and the tile reset", true,
                          [](TestMfaTile& t, qvlogonui::TileDriver&) {
                              t.setUser(nullptr);
                              t._resetCredential();
                          },
                          false},
        OvertakenLoadCase{"an attempt's end resets the tile", false,
                          [](TestMfaTile& t, qvlogonui::TileDriver&) { t._resetCredential(); },
                          false},
        OvertakenLoadCase{"Retry resets and loads anew", false,
                          [](TestMfaTile& t, qvlogonui::TileDriver&) { t._handleRetryBtnAction(); },
                          true},
        OvertakenLoadCase{"a new load, as the links start one", false,
                          [](TestMfaTile& t, qvlogonui::TileDriver&) {
                              t._executeLoadMfaOnBackground(true, false, false);
                          },
                          true},
        OvertakenLoadCase{"a reset, then the selection again", false,
                          [](TestMfaTile& t, qvlogonui::TileDriver& driver) {
                              t._resetCredential();
                              EXPECT_EQ(driver.select(), S_OK);
                          },
                          true},
        // The deselection of a multi-factor tile keeps its attempt: the load lays it out.
        OvertakenLoadCase{"the deselection", false,
                          [](TestMfaTile&, qvlogonui::TileDriver& driver) {
                              EXPECT_EQ(driver.deselect(), S_OK);
                          },
                          true}),
    caseName<OvertakenLoadCase>);

}  // namespace
}  // namespace qvtest::mfa
