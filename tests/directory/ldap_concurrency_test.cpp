// Several threads, each with its own nc::ad::LdapAD, query the directory at the same time.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "directory/ldap/ldap_ad.h"
#include "platform/sim/directory.h"
#include "tests/directory/ldap_fixture.h"

namespace {

using nc::ad::GroupMap;

// The suite's directory holds two users who differ in both group and expiry value, so an answer
// that reached the wrong thread's client would fail a comparison.
class LdapConcurrencyTest : public qvtest::DirectoryTest {
protected:
    static void SetUpTestSuite()
    {
        // This static hides the base's, so the base must be called explicitly, and first:
        // directory() dereferences the object it creates.
        DirectoryTest::SetUpTestSuite();
        const auto& d = directory();
        const std::string alice = d.addUser("alice", "alice@corp.example.com",
                                            "msDS-UserPasswordExpiryTimeComputed: 111\n");
        const std::string bob = d.addUser("bob", "bob@corp.example.com",
                                          "msDS-UserPasswordExpiryTimeComputed: 222\n");
        d.add("dn: cn=Alpha,CN=Users,DC=corp,DC=example,DC=com\nobjectClass: groupOfNames\n"
              "cn: Alpha\nmember: " + alice + "\n\n"
              "dn: cn=Beta,CN=Users,DC=corp,DC=example,DC=com\nobjectClass: groupOfNames\n"
              "cn: Beta\nmember: " + bob + "\n");
    }
};

TEST_F(LdapConcurrencyTest, ThreadsWithTheirOwnClientsGetTheirOwnAnswers)
{
    struct Expected {
        std::string upn;
        GroupMap groups;
        std::int64_t expiry;
    };
    const std::vector<Expected> users{
        {"alice@corp.example.com", {{"corp.example.com", {"alpha"}}}, 111},
        {"bob@corp.example.com", {{"corp.example.com", {"beta"}}}, 222}};
    constexpr int kRounds = 10;
    std::vector<std::thread> threads;
    // Sized before any thread starts and never resized; each thread writes only its own element,
    // so no lock is needed.
    std::vector<int> right(users.size(), 0);
    for (std::size_t i = 0; i < users.size(); ++i) {
        // The index is copied because the loop changes it while the thread runs. The rest is
        // captured by reference, which holds because the threads are joined before these locals
        // go.
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                GroupMap groups;
                {
                    nc::ad::LdapAD ldap(users[i].upn, "corp.example.com", 30);
                    ldap.connect();
                    ldap.queryUserGroups(groups);
                }
                // A second client, made after the first was destroyed at the end of its block,
                // reads the expiry.
                nc::ad::LdapAD ldap(users[i].upn, "corp.example.com", 30);
                ldap.connect();
                if (groups == users[i].groups && ldap.getUserPasswordExpiredTime() == users[i].expiry)
                    ++right[i];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(right, std::vector<int>(users.size(), kRounds));
    // Two clients per round give 2 users * 10 rounds * 2 = 40 connection records.
    EXPECT_EQ(qvsim::ldapConnections().size(), users.size() * kRounds * 2);
}

}  // namespace
