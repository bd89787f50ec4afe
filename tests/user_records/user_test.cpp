// The identity of the user of a logon: its qualified name from the flat domain name and the
// account name, and its user principal name. The logon name of the credential-provider layer's
// users is tested with their constructors (windows_user_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "platform/sim/domain.h"
#include "tests/directory/machine_test.h"
#include "user_records/user/user.h"

namespace {

using nc::domain::Domain;
using nc::domain::kFlat;

using UserTest = qvtest::MachineTest;

TEST_F(UserTest, AUserStartsEmptyAndNotLocal)
{
    const nc::User user;
    EXPECT_EQ(user.name, "");
    EXPECT_EQ(user.upn, "");
    EXPECT_EQ(user.sid, "");
    EXPECT_EQ(user.domain.flatName(), "");
    EXPECT_EQ(user.domain.dnsName(), "");
    EXPECT_FALSE(user.domain.isLocal());
    EXPECT_EQ(user.GetQualifiedName(), "");
    // With nothing stored, GetUpn joins the empty name, "@" and the empty domain, so the bare
    // separator is left. An unknown user therefore can't be recognised by an empty UPN, while its
    // qualified name is empty.
    EXPECT_EQ(user.GetUpn(), "@");
}

TEST_F(UserTest, QualifiedNameNeedsBothTheFlatDomainAndTheName)
{
    // The local-account row carries this computer's name in lower case as its second part, yet the
    // expected prefix is the dot of the flat name and not "WS01".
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
    // The backslash appears only when both halves are there: without a flat domain the name stands
    // alone, and without a name even "CORP" is dropped, leaving an empty string.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        nc::User user;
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
    // The rows follow the order of preference: stored UPN, DNS domain, flat domain, then nothing
    // after the "@". The stored row ends in example.org while its DNS domain is corp.example.com,
    // so its result can't have been formed by joining.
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
        nc::User user;
        user.name = c.name;
        user.upn = c.upn;
        user.domain = c.domain;
        EXPECT_EQ(user.GetUpn(), c.expected);
        const nc::User& base = user;
        EXPECT_EQ(base.GetUpn(), c.expected);
    }
}

}  // namespace
