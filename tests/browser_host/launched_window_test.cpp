// The real qvcef started as the product starts it: by the launcher, through the stand-in's
// CreateProcessAsUserW with a SAFER-restricted token in a kill-on-close job, so that under root
// it runs as the unprivileged account in a process group of its own.
#include <pwd.h>

#include <fstream>

#include "browser_launch/sspr_dialog.h"
#include "platform/sim/processes.h"
#include "tests/browser_host/window_fixture.h"
#include "tests/support/simulated_machine.h"

namespace qvcef::windows {
namespace {

uid_t ownerOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
    return static_cast<uid_t>(-1);
}

class LaunchedWindowTest : public qvtest::SimulatedMachineTest {
protected:
    void SetUp() override
    {
        if (const auto skip = startDisplayAndTrust(display_)) GTEST_SKIP() << *skip;
        qvtest::SimulatedMachineTest::SetUp();
        qvsim::setMachineRoot(machine_.path());
        host_ = qvtest::installBrowserHost(QVCEF_PROGRAM, machine_.path() + "/Program Files/Quorvane/cef");
    }
    void TearDown() override
    {
        for (const auto& process : qvsim::startedProcesses())
            if (process.running) ::kill(-process.pid, SIGKILL);
        qvtest::SimulatedMachineTest::TearDown();
    }

    std::unique_ptr<qvtest::XvfbDisplay> display_;
    qvtest::ReachableTempDir machine_;
    std::string host_;
};

TEST_F(LaunchedWindowTest, TheResetPageOpensRestrictedAndTheCloseEndsTheGroup)
{
    PageServer pages;
    pages.page("/sspr", markerPage("Password reset"));
    kestrov::SSPRDialog& dialog = kestrov::SSPRDialog::getInstance("", false);
    dialog.StartDialog(pages.url("/sspr"));

    const auto window = display_->waitForWindow("Password reset", 30s);
    ASSERT_TRUE(window) << "no window titled as the page";
    const auto started = qvsim::startedProcesses();
    ASSERT_EQ(started.size(), 1u);
    const pid_t browser = started[0].pid;
    EXPECT_EQ(display_->pid(*window), browser);
    EXPECT_EQ(processGroupOf(browser), browser);  // a group of its own, which the job holds
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        EXPECT_EQ(ownerOf(browser), nobody->pw_uid);
    }
    const std::vector<pid_t> helpers = descendantsOf(browser);
    EXPECT_FALSE(helpers.empty());
    for (const pid_t helper : helpers) EXPECT_EQ(processGroupOf(helper), browser) << commandOf(helper);

    display_->requestClose(*window);
    dialog.WaitForDialog();  // returns once the browser ended
    for (const pid_t helper : helpers) EXPECT_TRUE(qvtest::waitUntilGone(helper, 10s)) << helper;
    EXPECT_TRUE(privateFolders(browser).empty());
}

}  // namespace
}  // namespace qvcef::windows
