/*
 * Checks the configuration record and its small text helpers without reading a document. The tests
 * share no state and cover the defaults, the independence of copies, the conversion of policy
 * names and the comparison of version texts.
 */
#include <gtest/gtest.h>

#include "storage/configuration.h"
#include "tests/storage/configuration_test_support.h"

namespace {

// The reader tests compare against records built from these defaults, so changing one here changes
// what they expect too.
TEST(ConfigurationRecord, DefaultsAreTheValuesOfAnAbsentKey)
{
    const nc::Configuration c;
    EXPECT_EQ(c.version, "v1");
    EXPECT_EQ(c.platform, "windows");
    EXPECT_EQ(c.conf_version, 1);
    EXPECT_TRUE(c.apis.empty());
    EXPECT_EQ(c.access_level, nc::kGlobalOn);
    EXPECT_FALSE(c.multiple_user);
    EXPECT_TRUE(c.adaptive_enabled);
    EXPECT_TRUE(c.store_seeds);
    EXPECT_EQ(c.lang_locale, "en_US");
    EXPECT_FALSE(c.ssl_security_level.has_value());
    EXPECT_FALSE(c.mfa_policies.has_value());
    EXPECT_EQ(c.request_timeout, 30);
    EXPECT_EQ(c.ldap_timeout, 30);
    EXPECT_EQ(c.login_attempt_timeout, 10);
    EXPECT_EQ(c.mfa_bypass_interval, 0u);
    EXPECT_EQ(c.password_bypass_interval, 0u);
    EXPECT_EQ(c.change_password_mode, nc::kChangePasswordNative);
}

TEST(ConfigurationRecord, CopyKeepsAnOrganisationalUnitPolicyAlone)
{
    nc::Configuration original;
    original.mfa_policies.emplace();
    original.mfa_policies->user_organizational_units =
        nc::Configuration::MfaPolicy{nc::kMfaPolicyRequest, {"OU=Sales,DC=corp,DC=test"}};
    original.apis.push_back({"id", "secret", "host"});

    nc::Configuration copy = original;
    // The original is changed only after the copy was made; if the two shared a list, the checks
    // below would see it.
    original.mfa_policies->user_organizational_units->entries.clear();
    original.apis[0].secret = "changed";

    ASSERT_TRUE(copy.mfa_policies.has_value());
    EXPECT_FALSE(copy.mfa_policies->user_groups.has_value());
    ASSERT_TRUE(copy.mfa_policies->user_organizational_units.has_value());
    EXPECT_EQ(copy.mfa_policies->user_organizational_units->policy, nc::kMfaPolicyRequest);
    EXPECT_EQ(copy.mfa_policies->user_organizational_units->entries,
              std::vector<std::string>{"OU=Sales,DC=corp,DC=test"});
    EXPECT_EQ(copy.apis[0].secret, "secret");
}

TEST(MfaPolicyText, BothDirections)
{
    EXPECT_EQ(nc::mfaPolicyFromString("bypass_mfa"), nc::kMfaPolicyBypass);
    EXPECT_EQ(nc::mfaPolicyFromString("request_mfa"), nc::kMfaPolicyRequest);
    EXPECT_EQ(nc::mfaPolicyToString(nc::kMfaPolicyBypass), "bypass_mfa");
    EXPECT_EQ(nc::mfaPolicyToString(nc::kMfaPolicyRequest), "request_mfa");
    // 7 is no value of the enumeration; the conversion falls back to bypass_mfa and does not
    // throw.
    EXPECT_EQ(nc::mfaPolicyToString(static_cast<nc::MfaPolicyMode>(7)), "bypass_mfa");
}

TEST(MfaPolicyText, OtherTextsAreRefusedLetterCaseIncluded)
{
    // The refused text is repeated in the message, so the empty one leaves two spaces in a row.
    for (const char* text : {"Bypass_mfa", "REQUEST_MFA", "", "bypass"}) {
        EXPECT_EQ(qvtest::jsonValidationError([&] { nc::mfaPolicyFromString(text); }),
                  std::string("JSON Validation: ") + text + " unsupported group policy");
    }
}

TEST(IsVersionLessThan, ComparesTheLeadingNumbers)
{
    struct Case {
        const char* a;
        const char* b;
        bool less;
    };
    // Numbers decide, not letters: v10 is not less than v9, though it would sort first as text.
    // "api 1.9" counts as 1, and "v", which has no number, is below v1. Equal versions are not
    // less.
    const Case cases[] = {
        {"v1", "v2", true},   {"v2", "v2", false},     {"v3", "v2", false}, {"v", "v1", true},
        {"v10", "v9", false}, {"api 1.9", "v2", true}, {"", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(nc::isVersionLessThan(c.a, c.b), c.less) << c.a << " < " << c.b;
}

}  // namespace
