// A user read from typed text alone, on each kind of computer QV-WKS01 can be: in the workgroup,
// joined to CORP (corp.example.com), to Azure AD only, or to both. The join type is kept once per
// process; CTest runs each instance in its own.
#include <gtest/gtest.h>

#include <string>

#include "tests/directory/machine_test.h"
#include "user_records/user/lightweight_user.h"

namespace {

using qvtest::Membership;

class LightweightUserTest : public qvtest::MachineTest,
                            public ::testing::WithParamInterface<Membership> {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        qvsim::setComputerName("QV-WKS01");
        qvtest::setMembership(GetParam());
    }
    bool azureJoined() const
    {
        return GetParam() == Membership::kAzureOnly || GetParam() == Membership::kHybrid;
    }
    bool domainJoined() const
    {
        return GetParam() == Membership::kDomain || GetParam() == Membership::kHybrid;
    }
};

struct Expected {
    std::string name, upn, flat, dns;
    bool local = false;
};

void expectUser(const nc::User& user, const Expected& expected)
{
    EXPECT_EQ(user.name, expected.name);
    EXPECT_EQ(user.upn, expected.upn);
    EXPECT_EQ(user.sid, "");
    EXPECT_EQ(user.domain.flatName(), expected.flat);
    EXPECT_EQ(user.domain.dnsName(), expected.dns);
    EXPECT_EQ(user.domain.isLocal(), expected.local);
}

TEST_P(LightweightUserTest, SamNameGivesTheNameInAFlatDomain)
{
    const nc::LightweightUser user("CORP\\jdoe");
    // The DNS name is the flat domain's translation: known where the computer is in CORP; an
    // Azure-only computer asks nothing.
    expectUser(user, {"jdoe", "", "CORP", domainJoined() ? "corp.example.com" : "", false});

    const nc::LightweightUser local("QV-WKS01\\demo");
    expectUser(local, {"demo", "", ".", "QV-WKS01", true});
}

TEST_P(LightweightUserTest, UpnGivesAzureADWheneverTheComputerIsInAzureAD)
{
    const nc::LightweightUser user("jdoe@corp.example.com");
    if (azureJoined())
        expectUser(user, {"", "jdoe@corp.example.com", "AzureAD", "", false});
    else
        expectUser(user, {"", "jdoe@corp.example.com", domainJoined() ? "CORP" : "",
                          "corp.example.com", false});
}

TEST_P(LightweightUserTest, PlainNameTakesTheComputersOwnDomain)
{
    const nc::LightweightUser user("jdoe");
    if (domainJoined())
        expectUser(user, {"jdoe", "", "corp", "corp.example.com", false});
    else
        // A workgroup computer's own domain is its name: the local domain, named as it came.
        expectUser(user, {"jdoe", "", ".", "qv-wks01", true});
}

INSTANTIATE_TEST_SUITE_P(Machines, LightweightUserTest,
                         ::testing::Values(Membership::kAzureOnly, Membership::kHybrid,
                                           Membership::kDomain, Membership::kWorkgroup),
                         [](const auto& info) {
                             return std::string(qvtest::membershipName(info.param));
                         });

}  // namespace
