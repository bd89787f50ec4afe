// nc::domain::fetchUserADGroups: a user's directory groups, asked of a real directory server.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "directory/ldap/ldap_ad_exception.h"
#include "platform/sim/directory.h"
#include "tests/directory/ldap_fixture.h"
#include "user_records/user_directory/user_ad_groups.h"

namespace {

using nc::ad::GroupMap;
using nc::domain::fetchUserADGroups;

// The group is added once for the suite, after the base class has done its own set-up, and the
// tests share it. Its member value is the test user's distinguished name, which is what links the
// two.
class UserADGroupsTest : public qvtest::DirectoryTest {
protected:
    static void SetUpTestSuite()
    {
        DirectoryTest::SetUpTestSuite();
        directory().add("dn: cn=Remote Staff,CN=Users,DC=corp,DC=example,DC=com\n"
                        "objectClass: groupOfNames\ncn: Remote Staff\nmember: " +
                        std::string(qvtest::TestDirectory::kUserDn) + "\n");
    }

    // The UPN stays in corp.example.com whatever DNS name is passed, so a test can make the user's
    // domain differ from the UPN's suffix.
    static std::shared_ptr<nc::User> jdoe(const std::string& dnsName = "corp.example.com")
    {
        auto user = std::make_shared<nc::User>();
        user->name = "jdoe";
        user->upn = "jdoe@corp.example.com";
        user->domain = nc::domain::Domain("CORP", dnsName);
        return user;
    }
};

TEST_F(UserADGroupsTest, AsksTheDirectoryOfTheComputersDomainForTheUpn)
{
    // The user's domain differs from the computer's on purpose: the recorded host then tells which
    // of them was asked. The group was added as "Remote Staff" and is expected in lower case.
    EXPECT_EQ(fetchUserADGroups(jdoe("elsewhere.example.net"), 30),
              (GroupMap{{"corp.example.com", {"remote staff"}}}));
    const auto records = qvsim::ldapConnections();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].host, "corp.example.com") << "the computer's domain, not the user's";
    ASSERT_EQ(records[0].searches.size(), 1u);
    EXPECT_NE(records[0].searches[0].filter.find("(userPrincipalName=jdoe@corp.example.com)"),
              std::string::npos);
}

TEST_F(UserADGroupsTest, AWorkgroupComputerAsksTheUsersDnsDomain)
{
    // A workgroup computer has no directory domain of its own, so the user's DNS name is what
    // remains to ask.
    qvtest::setMembership(qvtest::Membership::kWorkgroup);
    directory().serve("users.example.net", 3268);
    GroupMap groups;
    const auto lines = logged([&] { groups = fetchUserADGroups(jdoe("users.example.net"), 30); });
    // The key is still corp.example.com although the host asked was users.example.net, so it does
    // not follow the host name.
    EXPECT_EQ(groups, (GroupMap{{"corp.example.com", {"remote staff"}}}));
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        qvtest::LogLine{"DEBUG",
                                        "Using user domain dns to be used to query AD groups"}),
              lines.end());
    const auto records = qvsim::ldapConnections();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].host, "users.example.net");
}

TEST_F(UserADGroupsTest, TheErrorOfAStoppedDirectoryPassesThrough)
{
    // A separate directory is started and stopped here, so the one shared by the suite keeps
    // running for the other tests. Code 81 is LDAP's "server down", expected both in the message
    // and as the exception's code.
    qvtest::TestDirectory own;
    own.serve();
    own.stop();
    qvtest::expectThrows<nc::ad::LdapADException>(
        [] { fetchUserADGroups(jdoe(), 30); },
        "LDAP AD: Error connecting with ldap, error returned: 81", 81);
}

}  // namespace
