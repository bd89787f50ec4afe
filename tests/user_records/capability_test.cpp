/*
 * Builds capabilities with the default, five-value and eight-value constructors and compares their
 * public fields. The token type is the one field expected to differ from what was passed in, so a
 * table sends the same pairs through both value constructors and wants the same answer from each.
 */
#include <gtest/gtest.h>

#include "user_records/capability/capability.h"

namespace {

TEST(Capability, AnOathMethodWithoutTokenTypeIsTimeBased)
{
    struct Case {
        const char* type;
        const char* tokenType;
        const char* expected;
    };
    // The totp default needs an empty token type and the exact type "oath": "OATH" and "oath "
    // keep the empty one. A token type that is given stays as it is, so "face" survives.
    const Case cases[] = {
        {"oath", "", "totp"},
        {"oath", "hotp", "hotp"},
        {"oath", "totp", "totp"},
        {"OATH", "", ""},
        {"oath ", "", ""},
        {"sms", "", ""},
        {"push_accept_biometric", "face", "face"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nc::Capability("f1", "n", c.type, c.tokenType, 0).token_type, c.expected)
            << "five values, " << c.type << "/" << c.tokenType;
        EXPECT_EQ(nc::Capability("f1", "n", c.type, c.tokenType, 0, 1, 2, "d").token_type,
                  c.expected)
            << "eight values, " << c.type << "/" << c.tokenType;
    }
}

TEST(Capability, ConstructionsKeepTheirValues)
{
    const nc::Capability fromServer("f1", "+1 555 0100", "sms", "", 7);
    EXPECT_EQ(fromServer.id, "f1");
    EXPECT_EQ(fromServer.name, "+1 555 0100");
    EXPECT_EQ(fromServer.type, "sms");
    EXPECT_EQ(fromServer.counter, 7);
    EXPECT_EQ(fromServer.used_times, 0);
    EXPECT_EQ(fromServer.last_time_used, 0);
    EXPECT_EQ(fromServer.last_domain_used, "");

    // A negative counter is kept as passed, not raised to zero.
    const nc::Capability stored("f2", "app", "oath", "hotp", -1, 3, 1700000000, "CORP");
    EXPECT_EQ(stored.counter, -1);
    EXPECT_EQ(stored.used_times, 3);
    EXPECT_EQ(stored.last_time_used, 1700000000);
    EXPECT_EQ(stored.last_domain_used, "CORP");

    const nc::Capability empty;
    EXPECT_TRUE(empty.id.empty() && empty.type.empty() && empty.token_type.empty());
    EXPECT_EQ(empty.counter + empty.used_times + empty.last_time_used, 0);
}

}  // namespace
