// One thread waits for the browser while another starts browsers: the start is never held up by
// the wait, no handle a waiter uses is closed under it, and no data race is reported (this program
// also runs under ThreadSanitizer). The dialog is built once per process: every test runs in a
// process of its own.
#include "browser_launch/sspr_dialog.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tests/browser_launch/browser_launch_fixture.h"
#include "tests/support/stderr_capture.h"

namespace {

using kestrov::SSPRDialog;
using namespace std::chrono_literals;

class SSPRDialogConcurrency : public qvtest::BrowserLaunchTest {};

TEST_F(SSPRDialogConcurrency, StartsGoOnWhileAnotherThreadWaits)
{
    constexpr std::size_t kBrowsers = 4;
    SSPRDialog& dialog = SSPRDialog::getInstance("", false);
    qvtest::StderrCapture log;
    std::atomic<bool> stop{false};
    std::atomic<int> waits{0};

    std::thread waiter([&] {
        while (!stop.load()) {
            dialog.WaitForDialog();
            ++waits;
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread starter([&] {
        while (!stop.load()) {
            dialog.StartDialog("https://idp.test/reset");
            std::this_thread::sleep_for(5ms);
        }
    });

    // Each browser is ended by the test once it runs; the starter then starts the next one while
    // the waiter may still hold the ended one's handle.
    for (std::size_t round = 1; round <= kBrowsers; ++round) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (qvsim::startedProcesses().size() < round && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        const auto processes = qvsim::startedProcesses();
        ASSERT_GE(processes.size(), round);
        std::this_thread::sleep_for(20ms);  // the starter skips meanwhile, the waiter waits
        ::kill(processes[round - 1].pid, SIGKILL);
    }
    stop.store(true);
    // The waiter may be waiting on the last browser, which is still running.
    for (const auto& process : qvsim::startedProcesses())
        if (process.running) ::kill(process.pid, SIGKILL);
    starter.join();
    waiter.join();

    EXPECT_GE(qvsim::startedProcesses().size(), kBrowsers);
    EXPECT_GE(waits.load(), static_cast<int>(kBrowsers));
    for (const auto& line : qvtest::logLines(log.text()))
        EXPECT_TRUE(line.level != "ERROR" && line.level != "WARN") << line.text;
    // The job, and the handle of the last browser when it was kept.
    const std::size_t open = qvsim::openKernelHandles();
    EXPECT_TRUE(open == handlesAtStart_ + 1 || open == handlesAtStart_ + 2) << open;
}

}  // namespace
