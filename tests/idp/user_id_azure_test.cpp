// The user id every endpoint sends, on a computer joined to Azure AD only: the user principal
// name. The join type is computed once per process, so this is a program of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory/domain/domain.h"
#include "tests/idp/idp_fixture.h"

namespace {

class AzureUserIdTest : public qvtest::IdpTest {
protected:
    void SetUp() override
    {
        IdpTest::SetUp();
        qvsim::joinAzureAD();
    }
};

TEST_F(AzureUserIdTest, IsTheUserPrincipalNameInEveryPath)
{
    const struct {
        const char* what;
        const char* name;
        const char* upn;
        nc::domain::Domain domain;
        const char* path;
    } cases[] = {
        {"Azure AD account", "bob", "bob@contoso.com", nc::domain::Domain("AzureAD", ""),
         "/R/api/v2/users/bob@contoso.com/factors"},
        {"domain account without a stored UPN", "carol", "", nc::domain::Domain("CORP", "corp.example.com"),
         "/R/api/v2/users/carol@corp.example.com/factors"},
        {"name with a blank", "d e", "", nc::domain::Domain("CORP", ""),
         "/R/api/v2/users/d%20e@CORP/factors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        transport_ = std::make_shared<qvtest::ScriptedTransport>();
        const auto client = makeClient("https://h/R");
        nc::User user;
        user.name = c.name;
        user.upn = c.upn;
        user.domain = c.domain;
        std::vector<nc::Capability> capabilities;
        bool cloud = false;
        EXPECT_EQ(client->RetrieveCapabilities(user, &capabilities, &cloud), 0);
        const auto gets = transport_->requests("GET");
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0].url.path, c.path);
    }
}

}  // namespace
