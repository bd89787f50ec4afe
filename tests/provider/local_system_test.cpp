// The process's LocalSystem check over the simulated process token.
#include <gtest/gtest.h>

#include "platform/advapi32.h"
#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "provider/local_system.h"

namespace {

// Runs IsRunningAsLocalSystem against a simulated process token, first with different user SIDs
// and then with each system call it depends on failing in turn. Both tests also count open kernel
// handles after the check, so a token left open shows up at once. The reset around each test keeps
// identities from leaking into the next.
class LocalSystem : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override { qvsim::reset(); }
};

TEST_F(LocalSystem, OnlyTheLocalSystemUserCounts)
{
    // S-1-5-18-1 begins with the LocalSystem SID's text but has one more part, so comparing only
    // the beginning would wrongly accept it.
    const struct {
        const char* user;
        bool localSystem;
    } cases[] = {
        {"S-1-5-18", true},     {"S-1-5-19", false},  // LocalService
        {"S-1-5-18-1", false},  {"S-1-5-21-7-8-9-1001", false},
        {"S-1-16-18", false},   // another authority with the same relative id
    };
    for (const auto& c : cases) {
        qvsim::setProcessUserSid(c.user);
        EXPECT_EQ(IsRunningAsLocalSystem(), c.localSystem) << c.user;
        EXPECT_EQ(qvsim::openKernelHandles(), 0u);
    }
}

TEST_F(LocalSystem, AnyFailingStepAnswersNoAndClosesTheToken)
{
    for (const char* function :
         {"OpenProcessToken", "GetTokenInformation", "AllocateAndInitializeSid"}) {
        qvsim::injectFailure(function, ERROR_ACCESS_DENIED);
        EXPECT_FALSE(IsRunningAsLocalSystem()) << function;
        EXPECT_EQ(qvsim::openKernelHandles(), 0u) << function;
        // The injected failure is expected to hit one call only: with no user set since the reset,
        // the check now answers yes.
        EXPECT_TRUE(IsRunningAsLocalSystem());
    }
}

}  // namespace
