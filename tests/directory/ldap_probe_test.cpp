// nc::domain::CanConnectToDomainLdap: the reachability probe of the computer's domain directory,
// against a real directory server.
#include <gtest/gtest.h>

#include <string>

#include "directory/domain/domain_ldap_probe.h"
#include "platform/sim/directory.h"
#include "platform/sim/registry.h"
#include "platform/winldap.h"
#include "tests/directory/ldap_fixture.h"

namespace {

using nc::domain::CanConnectToDomainLdap;

constexpr const char* kHistoryKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\History";

using LdapProbeTest = qvtest::DirectoryTest;

TEST_F(LdapProbeTest, AReachableDirectoryOnlyConnects)
{
    EXPECT_TRUE(CanConnectToDomainLdap(30));
    const auto records = qvsim::ldapConnections();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].host, "corp.example.com");
    EXPECT_EQ(records[0].port, 3268u);
    EXPECT_TRUE(records[0].connected);
    // Connecting is the whole probe: no bind and no search, yet the handle must still be unbound.
    EXPECT_EQ(records[0].binds, 0u);
    EXPECT_TRUE(records[0].searches.empty());
    EXPECT_TRUE(records[0].unbound);
}

// Each row makes one call fail, after letting `skip` calls of that function succeed. The row
// {"ldap_set_option", 3} passes three calls and fails the fourth, so the probe must make at least
// five option calls for all rows to hold.
TEST_F(LdapProbeTest, AFailureOfAnyStepIsFalse)
{
    struct Case {
        const char* function;
        int skip;
    };
    for (const Case c : {Case{"ldap_initW", 0}, Case{"ldap_set_option", 0},
                         Case{"ldap_set_option", 1}, Case{"ldap_set_option", 2},
                         Case{"ldap_set_option", 3}, Case{"ldap_set_option", 4},
                         Case{"ldap_connect", 0}}) {
        SCOPED_TRACE(std::string(c.function) + " after " + std::to_string(c.skip));
        qvsim::injectFailure(c.function, LDAP_PARAM_ERROR, 1, c.skip);
        EXPECT_FALSE(CanConnectToDomainLdap(30));
        // A failure after ldap_initW must still release the handle.
        EXPECT_EQ(qvsim::liveLdapConnections(), 0u);
        qvsim::clearFailure(c.function);
    }
    EXPECT_TRUE(CanConnectToDomainLdap(30)) << "the failures were only injected";
}

TEST_F(LdapProbeTest, AStoppedDirectoryIsFalse)
{
    // A server of this test's own, because stopping the shared one would take it from the suite's
    // other tests.
    qvtest::TestDirectory own;
    own.serve();
    EXPECT_TRUE(CanConnectToDomainLdap(30));
    own.stop();
    EXPECT_FALSE(CanConnectToDomainLdap(30));
}

TEST_F(LdapProbeTest, AWorkgroupComputerAsksTheRegistryDomainOrNothing)
{
    qvtest::setMembership(qvtest::Membership::kWorkgroup);
    EXPECT_FALSE(CanConnectToDomainLdap(30));
    EXPECT_TRUE(qvsim::ldapConnections().empty()) << "no ldap_initW call";

    // The computer stays in the workgroup; the registry value alone now supplies a name to connect
    // to.
    qvsim::setRegistryString(kHistoryKey, "MachineDomain", "corp.example.com");
    EXPECT_TRUE(CanConnectToDomainLdap(30));
    // One record in all, since the first probe ended before it opened a connection.
    ASSERT_EQ(qvsim::ldapConnections().size(), 1u);
}

}  // namespace
