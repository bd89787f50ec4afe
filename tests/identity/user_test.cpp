// The identity of the user of a logon: its qualified name from the flat domain name and the
// account name.
#include <gtest/gtest.h>

#include <string>

#include "identity/user/user.h"
#include "platform/sim/domain.h"
#include "tests/loginflow/machine_test.h"

namespace {

using nc::domain::Domain;
using nc::domain::kFlat;

using UserTest = qvtest::MachineTest;

TEST_F(UserTest, AUserStartsEmptyAndNotLocal)
{
    const kestrov::User user;
    EXPECT_EQ(user.name, "");
    EXPECT_EQ(user.sid, "");
    EXPECT_EQ(user.domain.flatName(), "");
    EXPECT_EQ(user.domain.dnsName(), "");
    EXPECT_FALSE(user.domain.isLocal());
    EXPECT_EQ(user.GetQualifiedName(), "");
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

}  // namespace
