// The WinSCard stand-in's pcsc-lite back end against a real pcscd with vpcd's virtual readers. The
// scenarios run in a program of their own (pcscd_scenarios.cpp), started in a fresh child that
// has left the machine's network and mount namespaces: the daemon's socket folder is a private
// tmpfs and vpcd's listener lives on the namespace's own loopback, so a pcscd of the machine is
// never reached, started or stopped, and this test runner keeps its namespaces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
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

// Reads the child's report until it closes its end (at exec, or when it exits).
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

TEST(PcscdIntegrationTest, ScenariosRunAgainstPcscdInPrivateNamespaces)
{
    const std::string reason = qvtest::pcscd::unavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;

    // The namespace covers the socket folder with its own tmpfs; a machine without one gets it
    // for the test's time only.
    const bool madeSocketFolder = ::mkdir(kSocketFolder, 0755) == 0;
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        // Its own process group, so that a scenario run over its time is ended with pcscd.
        ::setpgid(0, 0);
        try {
            qvtest::pcscd::enterPrivateNamespaces();
        } catch (const std::exception& e) {
            const std::string text = e.what();
            [[maybe_unused]] const ssize_t written = ::write(report[1], text.data(), text.size());
            ::_exit(3);
        }
        ::setenv(qvtest::pcscd::kInsideNamespacesVariable, "1", 1);
        ::execl(QV_PCSCD_SCENARIOS, QV_PCSCD_SCENARIOS, static_cast<char*>(nullptr));
        const std::string text = "cannot start " QV_PCSCD_SCENARIOS;
        [[maybe_unused]] const ssize_t written = ::write(report[1], text.data(), text.size());
        ::_exit(127);
    }
    ::close(report[1]);
    const std::string setupFailure = readReport(report[0]);
    ::close(report[0]);

    // Every wait of the scenarios is bounded well below this.
    const auto end = Clock::now() + std::chrono::seconds(100);
    int status = 0;
    bool ended = false;
    while (!(ended = ::waitpid(child, &status, WNOHANG) == child) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!ended) {
        ::kill(-child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    if (madeSocketFolder) ::rmdir(kSocketFolder);

    EXPECT_EQ(setupFailure, "");
    ASSERT_TRUE(ended) << "the scenarios did not end within 100 s";
    ASSERT_TRUE(WIFEXITED(status)) << "the scenarios ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a scenario failed (its output is above)";
}

}  // namespace
