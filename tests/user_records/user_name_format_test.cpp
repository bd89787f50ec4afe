// The forms of a typed user name and their splits. Only a computer joined to Azure AD alone
// changes a form (a bare "user@domain" becomes an Azure AD name), so the table runs on every kind
// of computer. The join type is kept once per process; CTest runs each instance in its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "tests/directory/machine_test.h"
#include "user_records/user/user_name_format.h"

namespace {

using nc::domain::GetUserNameFormat;
using nc::domain::SplitSamCompatibleName;
using nc::domain::SplitUpnCompatibleName;
using nc::domain::UserNameFormat;
using qvtest::Membership;
using Split = std::pair<std::string, std::string>;

class UserNameFormatTest : public qvtest::MachineTest,
                           public ::testing::WithParamInterface<Membership> {};

TEST_P(UserNameFormatTest, ClassifiesAndSplitsEveryForm)
{
    qvtest::setMembership(GetParam());
    const bool azureOnly = GetParam() == Membership::kAzureOnly;
    const struct {
        const char* name;
        UserNameFormat onAzureOnly;
        UserNameFormat elsewhere;
        std::optional<Split> sam;  // SplitSamCompatibleName with the default "D"
        std::optional<Split> upn;  // SplitUpnCompatibleName with the default "D"
    } cases[] = {
        {"AzureAD\\bob", nc::domain::kAzureAD, nc::domain::kAzureAD, Split{"AzureAD", "bob"}, {}},
        {"azuread\\bob", nc::domain::kSamCompatible, nc::domain::kSamCompatible,
         Split{"azuread", "bob"}, {}},
        {"bob@corp.com", nc::domain::kAzureAD, nc::domain::kUpn, {}, Split{"corp.com", "bob"}},
        {"CORP\\bob@corp.com", nc::domain::kSamCompatible, nc::domain::kSamCompatible,
         Split{"CORP", "bob@corp.com"}, {}},
        {"\\bob", nc::domain::kSamCompatible, nc::domain::kSamCompatible, Split{"", "bob"}, {}},
        {"CORP\\", nc::domain::kSamCompatible, nc::domain::kSamCompatible, Split{"CORP", ""}, {}},
        {"a\\b\\c", nc::domain::kSamCompatible, nc::domain::kSamCompatible, Split{"a", "b"}, {}},
        {"x@y@z", nc::domain::kAzureAD, nc::domain::kUpn, {}, Split{"y", "x"}},
        {"bob@", nc::domain::kAzureAD, nc::domain::kUpn, {}, Split{"", "bob"}},
        {"bob", nc::domain::kPlainName, nc::domain::kPlainName, Split{"D", "bob"},
         Split{"D", "bob"}},
        {"", nc::domain::kPlainName, nc::domain::kPlainName, Split{"D", ""}, Split{"D", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetUserNameFormat(c.name), azureOnly ? c.onAzureOnly : c.elsewhere);
        if (c.sam) {
            EXPECT_EQ(SplitSamCompatibleName(c.name, "D"), *c.sam);
        }
        if (c.upn) {
            EXPECT_EQ(SplitUpnCompatibleName(c.name, "D"), *c.upn);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, UserNameFormatTest,
                         ::testing::Values(Membership::kAzureOnly, Membership::kHybrid,
                                           Membership::kDomain, Membership::kWorkgroup),
                         [](const auto& info) {
                             return std::string(qvtest::membershipName(info.param));
                         });

}  // namespace
