// The WinSCard stand-in's pcsc-lite back end against a real pcscd with vpcd's virtual readers. The
// scenarios run in a program of their own (pcscd_scenarios.cpp), started by a forked supervisor
// that has left the machine's network and mount namespaces: the daemon's socket folder is a private
// tmpfs and vpcd's listener lives on the namespace's own loopback, so a pcscd of the machine is
// never reached, started or stopped, and this test runner keeps its namespaces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/devices/pcscd/private_namespaces.h"
#include "tests/devices/pcscd/scenario_marker.h"

namespace {

using Clock = std::chrono::steady_clock;
using qvtest::pcscd::kSocketFolder;

// Reads what the supervisor reports until every copy of the pipe's write end is closed (the
// supervisor's once the scenarios are forked, theirs when they start).
std::string readReport(int fd)
{
    std::string text;
    char buffer[256];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return text;
    }
}

// Waits, in slices of 50 ms and until `end`, for `pid` to end, without reaping it; whether it did.
bool endedBy(pid_t pid, Clock::time_point end)
{
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void report(int fd, const std::string& text)
{
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
}

// The supervisor, in the forked child of the test: enters the namespaces, runs the scenarios in
// a process group of their own and, as the reaper of every orphan below it, ends and reaps
// whatever they leave (a pcscd of a run that crashed or ran over its time). Its exit status is
// the scenarios' (3 when the namespaces could not be entered, 124 over time).
[[noreturn]] void superviseScenarios(int reportFd)
{
    try {
        qvtest::pcscd::enterPrivateNamespaces();
    } catch (const std::exception& e) {
        report(reportFd, e.what());
        ::_exit(3);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t scenarios = ::fork();
    if (scenarios < 0) {
        report(reportFd, "cannot fork the scenarios");
        ::_exit(3);
    }
    if (scenarios == 0) {
        ::setpgid(0, 0);
        ::setenv(qvtest::pcscd::kInsideNamespacesVariable, "1", 1);
        ::execl(QV_PCSCD_SCENARIOS, QV_PCSCD_SCENARIOS, static_cast<char*>(nullptr));
        report(reportFd, "cannot start " QV_PCSCD_SCENARIOS);
        ::_exit(127);
    }
    ::close(reportFd);
    // Every wait of the scenarios is bounded well below this.
    const bool ended = endedBy(scenarios, Clock::now() + std::chrono::seconds(100));
    // The group's id stays the scenarios' while their process is not reaped.
    ::kill(-scenarios, SIGKILL);
    int status = 0;
    ::waitpid(scenarios, &status, 0);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    if (!ended) ::_exit(124);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}

TEST(PcscdIntegrationTest, ScenariosRunAgainstPcscdInPrivateNamespaces)
{
    const std::string reason = qvtest::pcscd::unavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;

    // The namespace covers the socket folder with its own tmpfs; a machine without one gets it
    // for the test's time only.
    const bool madeSocketFolder = ::mkdir(kSocketFolder, 0755) == 0;
    int reportPipe[2];
    ASSERT_EQ(::pipe2(reportPipe, O_CLOEXEC), 0);
    const pid_t supervisor = ::fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
        ::close(reportPipe[0]);
        superviseScenarios(reportPipe[1]);
    }
    ::close(reportPipe[1]);
    const std::string setupFailure = readReport(reportPipe[0]);
    ::close(reportPipe[0]);

    // The supervisor keeps the scenarios' time; this bound only guards against a supervisor
    // that hangs itself.
    const bool ended = endedBy(supervisor, Clock::now() + std::chrono::seconds(110));
    if (!ended) ::kill(supervisor, SIGKILL);
    int status = 0;
    ::waitpid(supervisor, &status, 0);
    if (madeSocketFolder) ::rmdir(kSocketFolder);

    ASSERT_TRUE(ended) << "the supervisor of the scenarios did not end";
    // Some containers let a process unshare but refuse the mounts or the loopback set-up: the
    // machine cannot run the test, which is no fault of the code under test.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3 && !setupFailure.empty())
        GTEST_SKIP() << "the private namespaces could not be set up: " << setupFailure;
    EXPECT_EQ(setupFailure, "");
    ASSERT_TRUE(WIFEXITED(status)) << "the supervisor ended by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 124) << "the scenarios did not end within 100 s";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a scenario failed (its output is above)";
}

}  // namespace
