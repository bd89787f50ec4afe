// The browser launch with real processes: the fake browser host started under a restricted token
// in a kill-on-close job. The dialog is built once per process by its first getInstance, so every
// test runs in a process of its own (CTest) and builds it with the proxy and flag it needs.
#include "browser_launch/sspr_dialog.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "runtime/exceptions.h"
#include "tests/browser_launch/browser_launch_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"

namespace {

using kestrov::SSPRDialog;
using namespace std::chrono_literals;

constexpr const char* kResetPage = "https://idp.test/reset";
constexpr int kInvalidUrl = 1325;

class SSPRDialogTest : public qvtest::BrowserLaunchTest {
protected:
    // Whether a line with this level and text was logged, whatever scope wrote it.
    static bool hasLine(const std::string& log, const std::string& level, const std::string& text)
    {
        for (const auto& line : qvtest::unindented(qvtest::logLines(log)))
            if (line.level == level && line.text == text) return true;
        return false;
    }
    static bool mentions(const std::string& log, const std::string& text)
    {
        return log.find(text) != std::string::npos;
    }
};

TEST_F(SSPRDialogTest, WithoutProxyOrFlagTheLineHasThePathAndTheAddressOnly)
{
    SSPRDialog& dialog = SSPRDialog::getInstance("", false);
    dialog.StartDialog("  https://idp.test/reset ");
    const auto processes = started();
    ASSERT_EQ(processes.size(), 1u);
    EXPECT_EQ(processes[0].commandLine, commandLine(kResetPage));
    const auto fake = report();
    EXPECT_EQ(fake.argv, (std::vector<std::string>{host_, "--url=https://idp.test/reset"}));
}

TEST_F(SSPRDialogTest, TheFirstCallsProxyIsUsedAndALaterOneIsNot)
{
    qvtest::StderrCapture log;
    SSPRDialog& dialog = SSPRDialog::getInstance("http://proxy.test:3128", false);
    EXPECT_EQ(&SSPRDialog::getInstance("http://other.test:8080", true), &dialog);
    dialog.StartDialog(kResetPage);
    ASSERT_EQ(started().size(), 1u);
    EXPECT_EQ(started()[0].commandLine,
              commandLine(kResetPage, " --proxy-server=http://proxy.test:3128"));
    EXPECT_EQ(report().argv, (std::vector<std::string>{host_, "--url=https://idp.test/reset",
                                                       "--proxy-server=http://proxy.test:3128"}));
    EXPECT_TRUE(hasLine(log.text(), "DEBUG", "Running cef with proxy server=http://proxy.test:3128"))
        << log.text();
}

TEST_F(SSPRDialogTest, TheProxyPasswordGoesToTheBrowserButNeverToTheLog)
{
    qvtest::StderrCapture log;
    SSPRDialog::getInstance("http://user:s3cr3tPa55@proxy.test:3128", false).StartDialog(kResetPage);
    ASSERT_EQ(started().size(), 1u);
    EXPECT_EQ(started()[0].commandLine,
              commandLine(kResetPage, " --proxy-server=http://user:s3cr3tPa55@proxy.test:3128"));
    EXPECT_TRUE(hasLine(log.text(), "DEBUG", "Running cef with proxy server=http://user:***@proxy.test:3128"))
        << log.text();
    EXPECT_FALSE(mentions(log.text(), "s3cr3tPa55")) << log.text();
}

TEST_F(SSPRDialogTest, TheFirstCallsFlagAddsTheCertificateSwitchLast)
{
    qvtest::StderrCapture log;
    SSPRDialog::getInstance("http://proxy.test:3128", true).StartDialog(kResetPage);
    ASSERT_EQ(started().size(), 1u);
    EXPECT_EQ(started()[0].commandLine,
              commandLine(kResetPage,
                          " --proxy-server=http://proxy.test:3128 --ignore-certificate-errors"));
    EXPECT_EQ(report().argv.back(), "--ignore-certificate-errors");
    EXPECT_TRUE(hasLine(log.text(), "DEBUG", "Running cef with ignore certificate errrors")) << log.text();
}

TEST_F(SSPRDialogTest, AddressesThatWouldChangeTheLineStartNothing)
{
    SSPRDialog& dialog = SSPRDialog::getInstance("", false);
    for (const std::string address :
         {"https://idp.test/a b", "https://idp.test/\"x", "https://idp.test/reset\\"}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(qvtest::raised<nc::InvalidUrl>([&] { dialog.StartDialog(address); }).getCode(),
                  kInvalidUrl);
        EXPECT_TRUE(started().empty());
        EXPECT_EQ(qvsim::openKernelHandles(), handlesAtStart_ + 1);  // the dialog's job only
    }
}

TEST_F(SSPRDialogTest, AProxyWithAControlCharacterBuildsNoInstanceAndALaterCallTriesAgain)
{
    EXPECT_EQ(qvtest::raised<nc::InvalidUrl>([] {
                  SSPRDialog::getInstance("http://proxy.test:3128\t--ignore-certificate-errors", false);
              }).getCode(),
              kInvalidUrl);
    EXPECT_EQ(qvsim::openKernelHandles(), handlesAtStart_);  // no job either
    SSPRDialog::getInstance("http://proxy.test:3128", false).StartDialog(kResetPage);
    ASSERT_EQ(started().size(), 1u);
    EXPECT_EQ(started()[0].commandLine,
              commandLine(kResetPage, " --proxy-server=http://proxy.test:3128"));
}

TEST_F(SSPRDialogTest, TheBrowserRunsRestrictedInTheJobWithWhatItStarts)
{
    ::setenv("QV_FAKE_BROWSER_CHILD", "1", 1);
    SSPRDialog::getInstance("", false).StartDialog(kResetPage);
    const auto fake = report();
    const auto processes = started();
    ASSERT_EQ(processes.size(), 1u);
    const auto& browser = processes[0];
    EXPECT_EQ(browser.creationFlags, NORMAL_PRIORITY_CLASS);
    EXPECT_NE(browser.job, 0u);
    EXPECT_TRUE(browser.jobKillsOnClose);
    EXPECT_TRUE(browser.running);
    EXPECT_EQ(browser.tokenUserSid, qvsim::processUserSid());
    EXPECT_EQ(browser.saferLevel, SAFER_LEVELID_NORMALUSER);
    EXPECT_EQ(browser.integritySid, "S-1-16-8192");
    // The fake's child shares its process group, which is what the job holds.
    EXPECT_EQ(fake.pid, browser.pid);
    EXPECT_EQ(fake.processGroup, browser.pid);
    EXPECT_NE(fake.childPid, 0);
    EXPECT_EQ(::getpgid(fake.childPid), browser.pid);
    // Only the kept process handle and the job are open.
    EXPECT_EQ(qvsim::openKernelHandles(), handlesAtStart_ + 2);
}

TEST_F(SSPRDialogTest, ASecondStartWhileTheBrowserRunsIsSkippedAndTheWaitIsForTheFirst)
{
    SSPRDialog& dialog = SSPRDialog::getInstance("", false);
    dialog.WaitForDialog();  // none was ever started: returns at once
    dialog.StartDialog(kResetPage);
    const auto first = report();
    {
        qvtest::StderrCapture log;
        dialog.StartDialog("https://idp.test/other");
        EXPECT_TRUE(hasLine(log.text(), "INFO", "Browser Dialog already running, skiping dialog."))
            << log.text();
    }
    EXPECT_EQ(started().size(), 1u);

    auto waiting = std::async(std::launch::async, [&dialog] { dialog.WaitForDialog(); });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
    // The wait holds no lock: a start on another thread meanwhile is skipped at once.
    auto skipped = std::async(std::launch::async, [&dialog] { dialog.StartDialog(kResetPage); });
    EXPECT_EQ(skipped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
    ::kill(first.pid, SIGKILL);
    EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);

    forgetReport();
    dialog.StartDialog("https://idp.test/other");
    ASSERT_EQ(started().size(), 2u);
    EXPECT_EQ(started()[1].commandLine, commandLine("https://idp.test/other"));
    EXPECT_NE(report().pid, first.pid);
    // The ended browser's handle was closed: the job and the new browser's handle are left.
    EXPECT_EQ(qvsim::openKernelHandles(), handlesAtStart_ + 2);
}

TEST_F(SSPRDialogTest, ABrowserThatEndsAtOnceIsNotKept)
{
    ::setenv("QV_FAKE_BROWSER_EXIT", "0", 1);  // without a lifetime: it ends at once
    ::unsetenv("QV_FAKE_BROWSER_LIFETIME");
    qvsim::setStartWaitsForEnd(true);
    SSPRDialog& dialog = SSPRDialog::getInstance("", false);
    dialog.StartDialog(kResetPage);
    ASSERT_EQ(started().size(), 1u);
    EXPECT_FALSE(started()[0].running);
    EXPECT_EQ(qvsim::openKernelHandles(), handlesAtStart_ + 1);  // the job only
    auto waiting = std::async(std::launch::async, [&dialog] { dialog.WaitForDialog(); });
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
    // Nothing is kept, so the next start is no skip.
    qvtest::StderrCapture log;
    dialog.StartDialog(kResetPage);
    EXPECT_EQ(started().size(), 2u);
    EXPECT_FALSE(mentions(log.text(), "already running")) << log.text();
}

TEST_F(SSPRDialogTest, AFailedJobAssignmentEndsTheBrowserAndKeepsNothing)
{
    SSPRDialog& dialog = SSPRDialog::getInstance("", false);
    qvsim::injectFailure("AssignProcessToJobObject", ERROR_ACCESS_DENIED);
    const auto error = qvtest::raised<nc::win::WinException>([&] { dialog.StartDialog(kResetPage); });
    EXPECT_TRUE(mentions(error.what(), "AssignProcessToJobObject")) << error.what();
    EXPECT_EQ(error.getStatus(), ERROR_ACCESS_DENIED);
    ASSERT_EQ(started().size(), 1u);
    EXPECT_TRUE(qvsim::waitUntilReaped(started()[0].pid));
    EXPECT_FALSE(started()[0].running);
    EXPECT_EQ(started()[0].job, 0u);
    EXPECT_EQ(qvsim::openKernelHandles(), handlesAtStart_ + 1);  // the job only
    // Nothing kept: no wait, and the next start is no skip.
    auto waiting = std::async(std::launch::async, [&dialog] { dialog.WaitForDialog(); });
    EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
    dialog.StartDialog(kResetPage);
    ASSERT_EQ(started().size(), 2u);
    EXPECT_TRUE(started()[1].running);
}

TEST_F(SSPRDialogTest, AFailingJobBuildsNoInstanceAndALaterCallSucceeds)
{
    for (const auto& [function, name] : {std::pair{"CreateJobObjectW", "CreateJobObject"},
                                         std::pair{"SetInformationJobObject", "SetInformationJobObject"}}) {
        SCOPED_TRACE(function);
        qvsim::injectFailure(function, ERROR_NOT_ENOUGH_MEMORY);
        const auto error =
            qvtest::raised<nc::win::WinException>([] { SSPRDialog::getInstance("", false); });
        EXPECT_TRUE(mentions(error.what(), name)) << error.what();
        EXPECT_EQ(error.getStatus(), ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(qvsim::openKernelHandles(), handlesAtStart_);
    }
    SSPRDialog::getInstance("", false).StartDialog(kResetPage);
    ASSERT_EQ(started().size(), 1u);
    EXPECT_TRUE(started()[0].jobKillsOnClose);
}

TEST_F(SSPRDialogTest, EachFailingCallOfAStartRaisesItsNameAndStartsNothing)
{
    SSPRDialog& dialog = SSPRDialog::getInstance("", false);
    const struct {
        const char* function;
        int skip;
        const char* name;
        std::uint32_t status;  // what the exception carries
    } cases[] = {
        {"SaferCreateLevel", 0, "SaferCreateLevel", 1},
        {"SaferComputeTokenFromLevel", 0, "SaferComputeTokenFromLevel", 1},
        {"ConvertStringSidToSidW", 0, "ConvertStringSidToSidW", ERROR_NOT_ENOUGH_MEMORY},
        {"SetTokenInformation", 0, "SetTokenInformation", ERROR_NOT_ENOUGH_MEMORY},
        {"ExpandEnvironmentStringsW", 0, "ExpandEnvironmentStringsW", ERROR_NOT_ENOUGH_MEMORY},
        {"ExpandEnvironmentStringsW", 1, "ExpandEnvironmentStringsW", ERROR_NOT_ENOUGH_MEMORY},
        {"CreateProcessAsUserW", 0, "CreateProcessAsUserW", ERROR_NOT_ENOUGH_MEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " after " + std::to_string(c.skip));
        qvsim::injectFailure(c.function, ERROR_NOT_ENOUGH_MEMORY, 1, c.skip);
        const auto error = qvtest::raised<nc::win::WinException>([&] { dialog.StartDialog(kResetPage); });
        EXPECT_TRUE(mentions(error.what(), c.name)) << error.what();
        EXPECT_EQ(error.getStatus(), c.status);
        EXPECT_EQ(error.getCode(), static_cast<std::int32_t>(4096 + c.status));
        EXPECT_TRUE(started().empty());
        EXPECT_EQ(qvsim::openKernelHandles(), handlesAtStart_ + 1);  // the job only
        qvsim::clearFailure(c.function);
    }
    // A browser host that is not installed.
    std::filesystem::remove(host_);
    const auto error = qvtest::raised<nc::win::WinException>([&] { dialog.StartDialog(kResetPage); });
    EXPECT_EQ(error.getStatus(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(mentions(error.what(), "CreateProcessAsUserW")) << error.what();
    EXPECT_TRUE(started().empty());
    EXPECT_EQ(qvsim::openKernelHandles(), handlesAtStart_ + 1);
}

TEST_F(SSPRDialogTest, EveryWaitResultIsLoggedAndNoneRaises)
{
    SSPRDialog& dialog = SSPRDialog::getInstance("", false);
    dialog.StartDialog(kResetPage);
    report();
    const struct {
        std::uint32_t result;
        std::uint32_t lastError;
        const char* level;  // empty: no line
        std::string text;
    } cases[] = {
        {WAIT_OBJECT_0, 0, "ERROR", "Browser is still running but it shouldn't "},
        {WAIT_TIMEOUT, 0, "WARN", "Timeout when waiting waiting for browser to be finished"},
        {0x1234, 0, "ERROR", "Undefined error code: 4660 when waiting for process to be finished"},
        {WAIT_ABANDONED, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        qvsim::setNextWaitResult(c.result, c.lastError);
        qvtest::StderrCapture log;
        EXPECT_NO_THROW(dialog.WaitForDialog());
        std::vector<qvtest::LogLine> lines;
        for (const auto& line : qvtest::unindented(qvtest::logLines(log.text())))
            if (line.level == "ERROR" || line.level == "WARN") lines.push_back(line);
        if (*c.level == '\0')
            EXPECT_TRUE(lines.empty()) << log.text();
        else
            EXPECT_EQ(lines, (std::vector<qvtest::LogLine>{{c.level, c.text}}));
    }
    qvsim::setNextWaitResult(WAIT_FAILED, ERROR_INVALID_HANDLE);
    qvtest::StderrCapture log;
    EXPECT_NO_THROW(dialog.WaitForDialog());
    const std::string prefix = "Failed to wait for the browser to be finished: 4102: ";
    bool found = false;
    for (const auto& line : qvtest::unindented(qvtest::logLines(log.text())))
        if (line.level == "ERROR" && line.text.rfind(prefix, 0) == 0) {
            found = true;
            EXPECT_TRUE(mentions(line.text, "WaitForSingleObject")) << line.text;
        }
    EXPECT_TRUE(found) << log.text();
    // The browser still runs and is still kept.
    EXPECT_TRUE(started()[0].running);
    qvtest::StderrCapture skip;
    dialog.StartDialog(kResetPage);
    EXPECT_TRUE(mentions(skip.text(), "Browser Dialog already running")) << skip.text();
}

TEST_F(SSPRDialogTest, AProgramThatEndsNormallyLeavesNoBrowserRunning)
{
    const auto run = qvtest::runProgram(BROWSER_STARTER, {machine_.path()},
                                        {{"QV_FAKE_BROWSER_CHILD", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream pids(run.out);
    pid_t browser = 0;
    pid_t child = 0;
    ASSERT_TRUE(pids >> browser >> child) << run.out;
    ASSERT_NE(child, 0);
    EXPECT_TRUE(qvtest::waitUntilGone(browser));
    EXPECT_TRUE(qvtest::waitUntilGone(child));
}

}  // namespace
