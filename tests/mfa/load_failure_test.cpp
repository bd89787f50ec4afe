// A background load that fails: the error screen it leaves (text by error code, the offline
// warning, Retry shown and focused), the forced reload of the next selection, and the provider's
// refresh events, which run again after a resolution that threw.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "storage/preferences.h"
#include "tests/mfa/mfa_fixture.h"

namespace qvtest::mfa {
namespace {

using qvtestidp::Endpoint;

// The screen puts this sign in front of both the message in field 32 and the server status in
// field 41, so the expected texts are built with it.
const std::string kWarning = "\u26A0";
const std::string kRetryArrow = "\u21BA";

// The thread number the log prints for the first raw line whose text holds `text`; "" without.
std::string loggingThreadOf(const std::string& log, const std::string& text)
{
    std::istringstream stream(log);
    for (std::string line; std::getline(stream, line);) {
        if (line.find(text) == std::string::npos) continue;
        // Extraction splits at white space, so the thread is the fourth word: a line starting
        // "DATE TIME ERROR 42 Exception" gives "42".
        std::istringstream fields(line);
        std::string date, time, level, thread;
        fields >> date >> time >> level >> thread;
        return thread;
    }
    return {};
}

// The position of the first line with `level` whose text begins with `start`; npos without.
std::size_t positionOf(const std::vector<LogLine>& lines, const std::string& level,
                       const std::string& start)
{
    // rfind with position 0 can match only at the very start, which makes it a prefix test. The
    // level has to match as well.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].level == level && lines[i].text.rfind(start, 0) == 0) return i;
    return std::string::npos;
}

using MfaLoadFailure = MfaTileTest;

// With no factors and no server the resolution fails with code 1390. The test follows the result
// from the log to the fields, then to the order of the sink calls, and last to the next selection,
// which must try everything again.
TEST_F(MfaLoadFailure, OfflineWithoutOfflineMethodsShowsTheErrorScreenWithRetry)
{
    alice_.factors = {};
    installWithProvider();
    serverOffline();
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    StderrCapture capture;
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(loadFinished());

    const auto logged = lines(capture);
    // Only the start is compared; the message after the code is left open.
    EXPECT_NE(positionOf(logged, "ERROR", "Exception caught: (1390) "), std::string::npos);
    EXPECT_EQ(tile().loadedInBackgroundCalls.load(), 0);
    EXPECT_EQ(driver.shown(32).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(driver.shown(32).text,
              kWarning + "You are attempting to log in while offline (disconnected from the "
                         "network), and offline login methods are not available.\nContact your "
                         "administrator for assistance.");
    EXPECT_EQ(driver.shown(41).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(driver.shown(41).text, kWarning + "No online server available");
    EXPECT_EQ(driver.shown(42).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(driver.shown(42).text, kRetryArrow + "Try again...");
    EXPECT_EQ(driver.shown(42).interactive, CPFIS_FOCUSED);

    // After the screen's transaction: the focus, then Retry hidden and shown again.
    const auto calls = sinkCalls(driver.log().records());
    const auto lastBracket = std::find(calls.rbegin(), calls.rend(), "EndFieldUpdates()");
    ASSERT_NE(lastBracket, calls.rend());
    // base() of a reverse iterator points one past the element found, so the copy starts right
    // after the last closing bracket: from {..., "EndFieldUpdates()", A, B} it takes {A, B}.
    const std::vector<std::string> afterScreen(lastBracket.base(), calls.end());
    const auto focused =
        std::find(afterScreen.begin(), afterScreen.end(), "SetFieldInteractiveState(42, CPFIS_FOCUSED)");
    ASSERT_NE(focused, afterScreen.end()) << ::testing::PrintToString(afterScreen);
    const std::vector<std::string> afterFocus(focused + 1, afterScreen.end());
    // At least two calls must follow the focus, or end() - 2 below would reach before the start of
    // the vector.
    ASSERT_GE(afterFocus.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(afterFocus.end() - 2, afterFocus.end()),
              (std::vector<std::string>{"SetFieldState(42, CPFS_HIDDEN)",
                                        "SetFieldState(42, CPFS_DISPLAY_IN_SELECTED_TILE)"}));

    // Nothing was cached: the next selection reloads, forced, with a new probe.
    EXPECT_FALSE(tile().getUser()->getLoginFlowStatus().has_value());
    // The first load's probe is already counted, so the selection below must add exactly one.
    const std::size_t heads = server_->headCount();
    capture.clear();
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(loadFinished());
    EXPECT_TRUE(has(lines(capture), "DEBUG",
                    "Launching background task: MFACredential::_loadMfaOnBackground"));
    EXPECT_EQ(server_->headCount(), heads + 1);
}

// Same failure as in the test above; the preference alone changes the message in field 32, while
// the server status in field 41 stays the same.
TEST_F(MfaLoadFailure, OfflineOnAMachineInstalledWithoutServerShowsThatWarning)
{
    alice_.factors = {};
    // Stored before the provider is installed and the tile made, so the setting is there whenever
    // the module reads it. The value 0 is enough to bring up this message.
    nc::Preferences().set<int>("installed_without_idp", 0);
    installWithProvider();
    serverOffline();
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(loadFinished());

    EXPECT_EQ(driver.shown(32).text,
              kWarning + "Warning! You are attempting to log in without a connection to the "
                         "Trellium, which is required before you can proceed.\nContact your "
                         "administrator for immediate assistance.");
    EXPECT_EQ(driver.shown(41).text, kWarning + "No online server available");
}

struct FirstFactorCase {
    const char* name;
    // Runs in place of the first factor's layout during the load, and may report failure by its
    // result or by throwing.
    std::function<HRESULT()> layout;
    LogLine caught;             // what the load logged
    // Set only where the error code has no text of its own and the translation logs a warning
    // about it.
    std::optional<LogLine> translation;
    std::string statusText;     // after the warning sign
};
void PrintTo(const FirstFactorCase& c, std::ostream* os) { *os << c.name; }

class MfaFirstFactorFailure : public MfaTileTest,
                              public ::testing::WithParamInterface<FirstFactorCase> {};

// The resolution succeeds here and the layout after it fails. The error screen must appear all the
// same, but without the server warning, and neither of the two completion hooks may have run.
TEST_P(MfaFirstFactorFailure, EndsInTheErrorScreen)
{
    const FirstFactorCase& c = GetParam();
    installWithProvider();
    qvlogonui::TileDriver& driver = makeTile(alice());
    // Set before the selection, because the load calls it from another thread as soon as it gets
    // that far.
    tile().firstFactorLayout = c.layout;
    driver.advise();
    StderrCapture capture;
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(loadFinished());

    const auto logged = lines(capture);
    EXPECT_NE(positionOf(logged, c.caught.level, c.caught.text), std::string::npos) << c.caught;
    if (c.translation) {
        EXPECT_TRUE(has(logged, c.translation->level, c.translation->text));
    }
    EXPECT_EQ(driver.shown(32).text, kWarning + c.statusText);
    EXPECT_EQ(driver.shown(42).state, CPFS_DISPLAY_IN_SELECTED_TILE);
    EXPECT_EQ(driver.shown(41).state, CPFS_HIDDEN) << "the server is online";
    EXPECT_EQ(tile().loadedInBackgroundCalls.load(), 0);
    EXPECT_EQ(tile().uiConfiguredCalls.load(), 0);
}

// An exception gives the internal error text. A failed result is turned into code 1134, which the
// translation does not know, so it falls back to the general failure text. The throwing lambda
// states its return type because a body that only throws would be deduced as void and not fit
// std::function<HRESULT()>.
INSTANTIATE_TEST_SUITE_P(
    Layouts, MfaFirstFactorFailure,
    ::testing::Values(
        FirstFactorCase{"Throws",
                        []() -> HRESULT { throw std::runtime_error("x"); },
                        {"ERROR", "std::exception caught: x"},
                        std::nullopt,
                        "There was an internal error. Please contact your administrator for "
                        "assistance."},
        FirstFactorCase{"Fails",
                        [] { return E_FAIL; },
                        {"ERROR", "Exception caught: (1134) "},
                        LogLine{"WARN", "unhandled error code in translateStatus: 1134"},
                        "User authentication failed."}),
    [](const auto& info) { return std::string(info.param.name); });

// The load pauses the provider's refresh events while it resolves. The test makes the resolution
// throw and checks that they are resumed all the same, on the load's thread and before the error
// is logged; otherwise the provider would stay paused after a failure.
TEST_F(MfaLoadFailure, RefreshEventsRunAgainAfterAResolutionThatThrew)
{
    alice_.factors = {};
    installWithProvider();
    const auto held = gate();
    // Holding the probe keeps the resolution open while the selection returns, and the 500 then
    // makes it fail.
    server_->setEndpointScript(Endpoint::Probe, [held](const qvtestidp::Exchange&) {
        held->wait();
        qvtestserver::Answer failing;
        failing.status = 500;
        return failing;
    });
    qvlogonui::TileDriver& driver = makeTile(alice());
    driver.advise();
    StderrCapture capture;
    ASSERT_EQ(driver.select(), S_OK);
    ASSERT_TRUE(held->holds(1));
    // The selection lets events through when it returns and the load holds them back while it
    // resolves; which of the two comes last is the scheduler's choice, so the pause is shown by
    // the load thread's own line below, not by the switch at this point.

    held->open();
    ASSERT_TRUE(loadFinished());

    EXPECT_TRUE(provider_->refreshUIEventsEnabled());
    const auto logged = lines(capture);
    const std::size_t disabled = positionOf(logged, "DEBUG", "Temporary disabling refresh ui events");
    const std::size_t failed = positionOf(logged, "ERROR", "Exception caught: (1390) ");
    // Both positions bound the loop below, so npos must be ruled out first.
    ASSERT_NE(disabled, std::string::npos);
    ASSERT_NE(failed, std::string::npos);
    std::size_t enabledAfter = std::string::npos;
    // Only the stretch between the pause and the logged error counts. An enabling line from before
    // the pause, such as the selection's own, proves nothing about the resumption.
    for (std::size_t i = disabled; i < failed; ++i)
        if (logged[i] == LogLine{"DEBUG", "Enabling fresh ui events"}) enabledAfter = i;
    EXPECT_NE(enabledAfter, std::string::npos)
        << "resumed between the pause and the error screen";

    // Both on the load's thread.
    const std::string loadThread = loggingThreadOf(capture.text(), "Exception caught: (1390)");
    // The thread number is found only in the raw text, so these checks read the capture directly
    // and not the parsed lines.
    EXPECT_EQ(loggingThreadOf(capture.text(), "Temporary disabling refresh ui events"), loadThread);
    std::istringstream stream(capture.text());
    std::string lastEnabling;
    // Each match overwrites the one before, so the last enabling line of the log remains. It must
    // come from the load, whichever order the selection's own line fell in.
    for (std::string line; std::getline(stream, line);)
        if (line.find("Enabling fresh ui events") != std::string::npos) lastEnabling = line;
    EXPECT_EQ(loggingThreadOf(lastEnabling, "Enabling fresh ui events"), loadThread);
}

}  // namespace
}  // namespace qvtest::mfa
