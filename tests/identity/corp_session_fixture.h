// A machine joined to CORP (corp.example) with the domain accounts alice and bob, a user object for
// alice, and the check that every WTS buffer handed out was freed: the set-up of the tests that
// ask who owns the machine's session.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "identity/windows_user/windows_user.h"
#include "platform/sim/domain.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/machine.h"
#include "platform/sim/sessions.h"
#include "tests/identity/windows_user_fixture.h"

namespace qvtest {

inline constexpr const char* kCorpAliceSid = "S-1-5-21-1004336348-1177238915-682003330-1105";
inline constexpr const char* kCorpBobSid = "S-1-5-21-1004336348-1177238915-682003330-1107";

class CorpSessionTest : public WindowsUserTest {
protected:
    void SetUp() override
    {
        WindowsUserTest::SetUp();
        qvsim::setComputerName("QV-WKS01");
        qvsim::joinDomain("CORP", "corp.example");
        qvsim::addDomainAccount({"CORP", "alice", "alice@corp.example", kCorpAliceSid,
                                 "CN=alice,CN=Users,DC=corp,DC=example"});
        qvsim::addDomainAccount({"CORP", "bob", "bob@corp.example", kCorpBobSid,
                                 "CN=bob,CN=Users,DC=corp,DC=example"});
        alice_ = std::make_shared<kestrov::User>("alice", "CORP", kCorpAliceSid);
    }
    void TearDown() override
    {
        alice_.reset();
        EXPECT_EQ(qvsim::liveWtsBuffers(), 0u) << "a WTSFreeMemory is missing";
        WindowsUserTest::TearDown();
    }

    std::shared_ptr<kestrov::User> alice_;
};

}  // namespace qvtest
