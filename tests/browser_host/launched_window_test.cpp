// The real qvcef started as the product starts it: by the launcher, through the stand-in's
// CreateProcessAsUserW with a SAFER-restricted token in a kill-on-close job, so that under root
// it runs as the unprivileged account in a process group of its own.
#include <pwd.h>

#include <sstream>

#include "browser_launch/sspr_dialog.h"
#include "platform/sim/processes.h"
#include "tests/browser_host/window_fixture.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/tree_scan.h"

namespace qvcef::windows {
namespace {

uid_t ownerOf(pid_t pid)
{
    std::istringstream status(
        qvtest::readIfStillThere("/proc/" + std::to_string(pid) + "/status").value_or(""));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Uid:")) return static_cast<uid_t>(std::stoul(line.substr(4)));
    return static_cast<uid_t>(-1);
}

class LaunchedWindowTest : public qvtest::SimulatedMachineTest {
protected:
    void SetUp() override
    {
        if (const auto skip = startDisplayAndTrust(display_)) GTEST_SKIP() << *skip;
        // The launch hands the browser the test process's environment: its private folder goes
        // to a temporary folder of the test's own, which the unprivileged account may write to.
        temporary_ = temporaryRoot_.path() + "/tmp";
        std::filesystem::create_directory(temporary_);
        std::filesystem::permissions(temporary_, std::filesystem::perms(01777));
        ownTemporary_ = std::make_unique<OwnTemporaryFolder>(temporary_);
        qvtest::SimulatedMachineTest::SetUp();
        qvsim::setMachineRoot(machine_.path());
        host_ = qvtest::installBrowserHost(QVCEF_PROGRAM, machine_.path() + "/Program Files/Quorvane/cef");
    }
    void TearDown() override
    {
        for (const auto& process : qvsim::startedProcesses())
            if (process.running) ::kill(-process.pid, SIGKILL);
        qvtest::SimulatedMachineTest::TearDown();
        ownTemporary_.reset();
    }

    std::unique_ptr<qvtest::XvfbDisplay> display_;
    qvtest::ReachableTempDir machine_;
    qvtest::ReachableTempDir temporaryRoot_;
    std::string temporary_;
    std::unique_ptr<OwnTemporaryFolder> ownTemporary_;
    std::string host_;
};

// A link block of the reset page at a known place.
std::string linkAt(int top, const std::string& target)
{
    return "<a href=\"" + target + "\" style=\"position:absolute;left:0;top:" + std::to_string(top) +
        "px;width:300px;height:40px;display:block;background:#333\">x</a>";
}

// The run rows share one start: the window and its account, the sandbox, an attachment, a page
// without a title, stored data, and the close. Nothing of it may outlive the run on disk.
TEST_F(LaunchedWindowTest, TheResetPageOpensRestrictedAndTheCloseEndsTheGroup)
{
    const std::string run = std::to_string(getpid()) + std::to_string(::time(nullptr));
    const std::string marker = "qvstored" + run;
    const std::string attachment = "qvattached" + run;
    PageServer pages;
    pages.page("/sspr", markerPage("Password reset", linkAt(140, "/file") + linkAt(200, "/untitled") +
        "<script>document.cookie='m=" + marker + "; max-age=86400; path=/; secure';"
        "sessionStorage.setItem('m','" + marker + "');</script>"));
    pages.page("/untitled", "<!DOCTYPE html><html><body>no title</body></html>");
    pages.download("/file", attachment);
    const auto started = std::chrono::system_clock::now();
    kestrov::SSPRDialog& dialog = kestrov::SSPRDialog::getInstance("", false);
    dialog.StartDialog(pages.url("/sspr"));

    const auto window = display_->waitForWindow("Password reset", kShowBound);
    ASSERT_TRUE(window) << "no window titled as the page";
    const auto processes = qvsim::startedProcesses();
    ASSERT_EQ(processes.size(), 1u);
    const pid_t browser = processes[0].pid;
    EXPECT_EQ(display_->pid(*window), browser);
    EXPECT_EQ(processGroupOf(browser), browser);  // a group of its own, which the job holds
    // Under root the browser runs as the unprivileged account; else as the test's own.
    uid_t account = getuid();
    if (geteuid() == 0) {
        const passwd* nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);
        account = nobody->pw_uid;
    }
    EXPECT_EQ(ownerOf(browser), account);

    const auto shot = markerShot(*display_, *window);
    ASSERT_TRUE(shot) << "the marker never showed";
    keepScreenshot(*shot);
    EXPECT_FALSE(shot->oneColour());
    EXPECT_TRUE(webProcessSandboxed(browser)) << "no web process in namespaces of its own";
    const std::vector<pid_t> helpers = descendantsOf(browser);
    EXPECT_FALSE(helpers.empty());
    for (const pid_t helper : helpers) EXPECT_EQ(processGroupOf(helper), browser) << commandOf(helper);

    // The attachment is asked for, with the cookie the page stored, and the page stays.
    display_->click(*window, 20, 160);
    std::optional<qvtestserver::RecordedRequest> asked;
    EXPECT_TRUE(qvtest::XvfbDisplay::waitUntil(
        [&] {
            for (const auto& request : pages.requests())
                if (request.target == "/file") asked = request;
            return asked.has_value();
        },
        kShowBound));
    if (asked) EXPECT_NE(asked->header("Cookie").value_or("").find(marker), std::string::npos);

    // A page without a title shows its address.
    display_->click(*window, 20, 220);
    EXPECT_TRUE(qvtest::XvfbDisplay::waitUntil(
        [&] { return display_->title(*window) == pages.url("/untitled"); }, kShowBound))
        << display_->title(*window);
    EXPECT_EQ(display_->applicationWindows(), std::vector<qvtest::XWindowId>{*window});

    // The scan below sees the browser's files: its private folder in the test's temporary folder,
    // while it runs. The end removes that folder, so the attachment is looked for there now.
    const std::vector<std::string> ownPrivateFolders = privateFolders(browser);
    EXPECT_EQ(ownPrivateFolders.size(), 1u);
    if (account != getuid())
        EXPECT_FALSE(entriesOwnedSince(temporary_, account, started, browser).empty());
    for (const std::string& folder : ownPrivateFolders)
        EXPECT_FALSE(anyFileHolds(folder, attachment, started)) << folder;

    display_->requestClose(*window);
    dialog.WaitForDialog();  // returns once the browser ended
    for (const pid_t helper : helpers) EXPECT_TRUE(qvtest::waitUntilGone(helper, kEndBound)) << helper;
    EXPECT_TRUE(privateFolders(browser).empty());

    // Neither the attachment nor what the page stored reached a file (among those changed since
    // the start: no other can hold them), and the browser's account made nothing that outlived
    // the run. The test's own account shares the temporary folders with everything else
    // running, so only the unprivileged account's files are told apart. The engine's
    // environment is built without TMPDIR, so the shared folders are looked at too.
    const std::vector<std::string> folders{"/tmp", "/var/tmp", "/dev/shm", machine_.path(), temporary_};
    for (const std::string& folder : folders) {
        EXPECT_FALSE(anyFileHolds(folder, marker, started)) << folder;
        EXPECT_FALSE(anyFileHolds(folder, attachment, started)) << folder;
        if (account != getuid())
            EXPECT_EQ(entriesOwnedSince(folder, account, started, browser), std::vector<std::string>{})
                << folder;
    }
}

}  // namespace
}  // namespace qvcef::windows
