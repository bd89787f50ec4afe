// The users alias mapping on a real data store: a typed text maps to one SID, found without
// regard to ASCII case, and a new SID for a known text replaces the old one.
#include <gtest/gtest.h>

#include <string>

#include "runtime/exceptions.h"
#include "storage/users_alias_mapping.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/support/expect_throws.h"

namespace {

using nc::DataStoreTableException;
using nc::UsersAliasMapping;

constexpr const char* kAliasAliceSid = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr const char* kAliasBobSid = "S-1-5-21-1004336348-1177238915-682003330-1002";

class UsersAliasMappingTest : public qvtest::OpenDataStoreTest {
protected:
    UsersAliasMapping aliases() { return UsersAliasMapping(*store_); }

    // "username_desc=sid" of every row in insertion order.
    std::string rows()
    {
        return file_->text(
            "SELECT group_concat(username_desc || '=' || sid, ' ') FROM (SELECT * FROM "
            "users_alias_mapping ORDER BY rowid);");
    }
};

TEST_F(UsersAliasMappingTest, TextsAreFoundInAnyCaseAndASidMayHaveMany)
{
    aliases().setUserAlias(kAliasAliceSid, "CORP\\Alice");
    aliases().setUserAlias(kAliasAliceSid, "alice@corp.example.com");
    EXPECT_EQ(aliases().getSid("corp\\ALICE"), kAliasAliceSid);
    EXPECT_EQ(aliases().getSid("Alice@Corp.Example.com"), kAliasAliceSid);
    qvtest::expectThrows<DataStoreTableException>(
        [&] { aliases().getSid("alice"); },
        "DataStoreTableException: sid value by username_desc not found", 1135);
}

TEST_F(UsersAliasMappingTest, ANewSidForAKnownTextReplacesThePair)
{
    aliases().setUserAlias(kAliasAliceSid, "CORP\\shared");
    aliases().setUserAlias(kAliasAliceSid, "alice");
    aliases().setUserAlias(kAliasBobSid, "corp\\SHARED");
    EXPECT_EQ(aliases().getSid("CORP\\shared"), kAliasBobSid);
    EXPECT_EQ(rows(), std::string("alice=") + kAliasAliceSid + " corp\\SHARED=" + kAliasBobSid);
}

}  // namespace
