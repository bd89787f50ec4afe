// The WinSCard stand-in's pcsc-lite back end against a real pcscd with vpcd's virtual readers. The
// scenarios run in a program of their own (pcscd_scenarios.cpp), started by a forked supervisor
// that has left the machine's network and mount namespaces: the daemon's socket folder is a private
// tmpfs and vpcd's listener lives on the namespace's own loopback, so a pcscd of the machine is
// never reached, started or stopped, and this test runner keeps its namespaces.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "tests/devices/pcscd/namespace_supervisor.h"
#include "tests/devices/pcscd/private_namespaces.h"

namespace {

TEST(PcscdIntegrationTest, ScenariosRunAgainstPcscdInPrivateNamespaces)
{
    const std::string reason = qvtest::pcscd::unavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;

    // Every wait of the scenarios is bounded well below the supervisor's 100 s.
    const auto run = qvtest::pcscd::runInPrivateNamespaces(QV_PCSCD_SCENARIOS);
    const int status = run.status;
    ASSERT_TRUE(run.ended) << "the supervisor of the scenarios did not end";
    // Some containers let a process unshare but refuse the mounts or the loopback set-up: the
    // machine cannot run the test, which is no fault of the code under test.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3 && !run.setupFailure.empty())
        GTEST_SKIP() << "the private namespaces could not be set up: " << run.setupFailure;
    EXPECT_EQ(run.setupFailure, "");
    ASSERT_TRUE(WIFEXITED(status)) << "the supervisor ended by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 124) << "the scenarios did not end within 100 s";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a scenario failed (its output is above)";
}

}  // namespace
