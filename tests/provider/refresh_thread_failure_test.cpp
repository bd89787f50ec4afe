// A refresh-events thread that cannot be started, with a start of the test's own that fails the
// first time: the enumeration logs it and still answers with its tiles, and the next enumeration
// starts the thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "provider/provider.h"
#include "tests/provider/provider_gate_fixture.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/stderr_capture.h"

namespace {

using qvtest::LogLine;

class RefreshThreadFailureTest : public qvtest::ProviderGateTest {};

TEST_F(RefreshThreadFailureTest, TheEnumerationGoesOnAndTheNextOneStartsTheThread)
{
    installConfigurationWith("");
    kestrov::Provider* provider = create();
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    qvtest::StderrCapture capture;
    const auto logged = [&] { return qvtest::unindented(qvtest::logLines(capture.text())); };
    const LogLine launching{"DEBUG",
                            "Launching background task: Provider::_monitor_refresh_events_thread"};

    DWORD count = 0, defaultTile = 0;
    BOOL autoLogon = TRUE;
    ASSERT_EQ(provider->GetCredentialCount(&count, &defaultTile, &autoLogon), S_OK);
    // No user to show in this logon: the tile of a typed user is the enumeration's one tile.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(defaultTile, 0u);
    EXPECT_EQ(autoLogon, FALSE);
    EXPECT_TRUE(has(logged(), {"ERROR", "Unable to start the refresh events thread: thread: "
                                        "Resource temporarily unavailable"}));

    capture.clear();
    ASSERT_EQ(provider->GetCredentialCount(&count, &defaultTile, &autoLogon), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_TRUE(has(logged(), launching));
    // The thread runs now: an event it takes shows up in the log.
    provider->enableRefreshUIEvents();
    provider->pushRefreshCredentialsEventQueue(
        {static_cast<kestrov::RefreshEventType>(7), nullptr});
    EXPECT_TRUE(
        qvtest::eventually([&] { return has(logged(), {"DEBUG", "Invalid Refresh Event"}); }));
    for (const LogLine& line : logged())
        EXPECT_FALSE(line.text.starts_with("Unable to start the refresh events thread")) << line;
    EXPECT_EQ(provider->Release(), 0u);
}

}  // namespace
