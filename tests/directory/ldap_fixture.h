// What the tests of the LDAP client and its callers share: a machine joined to CORP
// (corp.example.com) whose Global Catalog (corp.example.com:3268) is a real slapd, shared by the
// tests of one suite, and the check, after every test, that no connection, result message or value
// list was left live.
#pragma once

#include <memory>

#include "platform/sim/directory.h"
#include "tests/directory/machine_test.h"
#include "tests/support/test_directory.h"

namespace qvtest {

class DirectoryTest : public MachineTest {
protected:
    static void SetUpTestSuite() { directory_ = std::make_unique<TestDirectory>(); }
    static void TearDownTestSuite() { directory_.reset(); }

    void SetUp() override
    {
        MachineTest::SetUp();
        setMembership(Membership::kDomain);
        directory_->serve();
    }
    void TearDown() override
    {
        EXPECT_EQ(qvsim::liveLdapConnections(), 0u) << "an ldap_unbind is missing";
        EXPECT_EQ(qvsim::liveLdapMessages(), 0u) << "an ldap_msgfree is missing";
        EXPECT_EQ(qvsim::liveLdapValueLists(), 0u) << "an ldap_value_freeW is missing";
        MachineTest::TearDown();
    }

    static const TestDirectory& directory() { return *directory_; }

private:
    static inline std::unique_ptr<TestDirectory> directory_;
};

}  // namespace qvtest
