// The card road against the real pcscd (pcscd_card_road_scenario.cpp), run in a program of its own
// inside private network and mount namespaces, so that a pcscd of the machine is never reached,
// started or stopped. Skipped only where the namespaces cannot be entered; a missing pcscd or vpcd
// driver is a failure, since scripts/setup installs both.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/devices/pcscd/namespace_supervisor.h"
#include "tests/devices/pcscd/pcscd_daemon.h"

namespace {

TEST(PcscdCardRoad, SignsInWithACardInPcscdsReader)
{
    ASSERT_EQ(::access(qvtest::pcscd::kDaemon, X_OK), 0) << "no " << qvtest::pcscd::kDaemon;
    ASSERT_EQ(::access(qvtest::pcscd::kVpcdDriver, R_OK), 0)
        << "no " << qvtest::pcscd::kVpcdDriver;

    const auto run = qvtest::pcscd::runInPrivateNamespaces(QV_PCSCD_CARD_ROAD);
    ASSERT_TRUE(run.ended) << "the supervisor of the road did not end";
    const int status = run.status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3 && !run.setupFailure.empty())
        GTEST_SKIP() << "the private namespaces could not be entered: " << run.setupFailure;
    EXPECT_EQ(run.setupFailure, "");
    ASSERT_TRUE(WIFEXITED(status)) << "the supervisor ended by signal " << WTERMSIG(status);
    EXPECT_NE(WEXITSTATUS(status), 124) << "the road did not end within 100 s";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the road failed (its output is above)";
}

}  // namespace
