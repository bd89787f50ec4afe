// The identity of the user of a logon: its qualified name from the flat domain name and the
// account name, its user principal name, and the logon name that keys its stored data. The join
// type is kept once per process: every test runs in a process of its own under CTest, so each sets
// the machine up before its first call.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "identity/user/user.h"
#include "platform/sim/domain.h"
#include "tests/directory/machine_test.h"

namespace {

using nc::domain::Domain;
using nc::domain::kFlat;

using UserTest = qvtest::MachineTest;

TEST_F(UserTest, AUserStartsEmptyAndNotLocal)
{
    const kestrov::User user;
    EXPECT_EQ(user.name, "");
    EXPECT_EQ(user.upn, "");
    EXPECT_EQ(user.sid, "");
    EXPECT_EQ(user.domain.flatName(), "");
    EXPECT_EQ(user.domain.dnsName(), "");
    EXPECT_FALSE(user.domain.isLocal());
    EXPECT_EQ(user.GetQualifiedName(), "");
    EXPECT_EQ(user.GetUpn(), "@");
}

TEST_F(UserTest, QualifiedNameNeedsBothTheFlatDomainAndTheName)
{
    qvsim::setComputerName("WS01");
    const struct {
        const char* what;
        Domain domain;
        const char* name;
        const char* qualified;
    } cases[] = {
        {"domain account", Domain("CORP", "corp.example.com"), "alice", "CORP\\alice"},
        {"DNS name only", Domain("", "corp.example.com"), "alice", "alice"},
        {"no name", Domain("CORP", "corp.example.com"), "", ""},
        {"local account", Domain(kFlat, "ws01"), "admin", ".\\admin"},
        {"Azure AD account", Domain("AzureAD", ""), "bob", "AzureAD\\bob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kestrov::User user;
        user.name = c.name;
        user.domain = c.domain;
        EXPECT_EQ(user.GetQualifiedName(), c.qualified);
        // The base the login flow holds answers the same.
        const nc::User& base = user;
        EXPECT_EQ(base.GetQualifiedName(), c.qualified);
    }
}

TEST_F(UserTest, UpnIsTheStoredOneOrFormedFromNameAndDomain)
{
    const struct {
        const char* what;
        const char* upn;
        Domain domain;
        const char* name;
        const char* expected;
    } cases[] = {
        {"stored", "alice@example.org", Domain("CORP", "corp.example.com"), "alice",
         "alice@example.org"},
        {"DNS domain", "", Domain("CORP", "corp.example.com"), "alice", "alice@corp.example.com"},
        {"flat domain only", "", Domain("CORP", ""), "alice", "alice@CORP"},
        {"local account", "", Domain(".", ""), "admin", "admin@."},
        {"no domain", "", Domain("", ""), "alice", "alice@"},
        {"known only by UPN", "bob@contoso.com", Domain("AzureAD", ""), "", "bob@contoso.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kestrov::User user;
        user.name = c.name;
        user.upn = c.upn;
        user.domain = c.domain;
        EXPECT_EQ(user.GetUpn(), c.expected);
        const nc::User& base = user;
        EXPECT_EQ(base.GetUpn(), c.expected);
    }
}

// ---- Logon name ---------------------------------------------------------------------------------

using qvtest::Membership;

class LogonNameTest : public UserTest, public ::testing::WithParamInterface<Membership> {};

TEST_P(LogonNameTest, IsTheUpnOnlyForAzureADAccountsOnAzureADOnlyComputers)
{
    qvtest::setMembership(GetParam());
    const bool azureOnly = GetParam() == Membership::kAzureOnly;
    const struct {
        const char* what;
        Domain domain;
        const char* upn;
        const char* onAzureOnly;  // the logon name there; elsewhere it is the name, "bob"
    } cases[] = {
        {"Azure AD account", Domain("AzureAD", ""), "bob@contoso.com", "bob@contoso.com"},
        {"Azure AD account without UPN", Domain("AzureAD", ""), "", ""},
        {"other letter case", Domain("azuread", ""), "bob@contoso.com", "bob"},
        {"domain account", Domain("CORP", "corp.example.com"), "bob@corp.example.com", "bob"},
        {"local account", Domain(".", ""), "", "bob"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto user = std::make_shared<kestrov::User>();
        user->name = "bob";
        user->upn = c.upn;
        user->domain = c.domain;
        const std::shared_ptr<const nc::User> base = user;
        EXPECT_EQ(base->getLogonName(), azureOnly ? c.onAzureOnly : "bob");

        // The base alone always answers with the name.
        nc::User plain;
        plain.name = "bob";
        plain.upn = c.upn;
        plain.domain = c.domain;
        EXPECT_EQ(plain.getLogonName(), "bob");
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, LogonNameTest,
                         ::testing::Values(Membership::kAzureOnly, Membership::kHybrid,
                                           Membership::kDomain, Membership::kWorkgroup),
                         [](const auto& info) {
                             return std::string(qvtest::membershipName(info.param));
                         });

}  // namespace
