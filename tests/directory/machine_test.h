// What the tests of the domain facts and the MFA policy lists share: a fixture over a freshly
// reset machine that logs at DEBUG and checks that every buffer the system handed out was
// released, and the usual memberships of the machine.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "platform/sim/domain.h"
#include "platform/sim/machine.h"
#include "runtime/log.h"
#include "tests/support/expect_throws.h"
#include "tests/support/stderr_capture.h"

namespace qvtest {

inline constexpr const char* kFlatName = "CORP";
inline constexpr const char* kDnsName = "corp.example.com";

enum class Membership { kWorkgroup, kDomain, kAzureOnly, kHybrid };

inline const char* membershipName(Membership membership)
{
    switch (membership) {
    case Membership::kWorkgroup: return "Workgroup";
    case Membership::kDomain: return "Domain";
    case Membership::kAzureOnly: return "AzureOnly";
    case Membership::kHybrid: return "Hybrid";
    }
    return "?";
}

inline void PrintTo(Membership membership, std::ostream* os) { *os << membershipName(membership); }

// Makes the machine a member of the workgroup "WORKGROUP", of the domain CORP
// (corp.example.com), of Azure AD only, or of both.
inline void setMembership(Membership membership)
{
    if (membership == Membership::kDomain || membership == Membership::kHybrid)
        qvsim::joinDomain(kFlatName, kDnsName);
    else
        qvsim::setWorkgroup("WORKGROUP");
    if (membership == Membership::kAzureOnly || membership == Membership::kHybrid)
        qvsim::joinAzureAD();
    else
        qvsim::leaveAzureAD();
}

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        savedLevel_ = nc::logging::exchangeLevel(nc::logging::DEBUG);
        nc::logging::threadLogState().firstLine = false;
    }
    void TearDown() override
    {
        EXPECT_EQ(qvsim::liveNetApiBuffers(), 0u) << "a NetApiBufferFree is missing";
        EXPECT_EQ(qvsim::liveAadJoinInformation(), 0u) << "a NetFreeAadJoinInformation is missing";
        nc::logging::exchangeLevel(savedLevel_);
        qvsim::reset();
    }

    // The log lines written while `body` ran.
    template <typename F>
    static std::vector<LogLine> logged(F body)
    {
        return qvtest::logged(body);
    }

private:
    int savedLevel_ = nc::logging::DEBUG;
};

}  // namespace qvtest
