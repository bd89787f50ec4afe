// The user information table on a real data store: lookups by SID, UPN and domain with user name
// without regard to ASCII case, the replacement of a user's row, the single reference to a local
// account, and the one transaction of a store.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>

#include "runtime/exceptions.h"
#include "storage/user_info_table.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/support/expect_throws.h"

namespace {

using nc::DataStoreTableException;
using nc::UserInfoTable;

// Fills the userinfo table through SetUserInfo and checks it both by the lookups and by the
// complete rows read from the file. The tests follow what one store does to other rows: it
// replaces the user's own row and takes the local account away from another user, in a single
// transaction. Three failures, at the insert, the begin and the commit, must then leave the rows
// exactly as they were.
constexpr const char* kAliceSid = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr const char* kBobSid = "S-1-5-21-1004336348-1177238915-682003330-1002";
constexpr const char* kLocalSid = "S-1-5-21-3623811015-3361044348-30300820-1013";

class UserInfoTableTest : public qvtest::OpenDataStoreTest {
protected:
    UserInfoTable table() { return UserInfoTable(*store_); }

    // "sid/domain/username/upn/local" of every row in insertion order; NULL shows as "NULL".
    std::string rows()
    {
        // In SQL a NULL makes the whole concatenation NULL, and group_concat skips such a value.
        // Without ifnull a user with no local account would vanish from the result instead of
        // showing up as "NULL".
        return file_->text(
            "SELECT group_concat(sid || '/' || domain || '/' || username || '/' || "
            "ifnull(upn, 'NULL') || '/' || ifnull(local_bind_account_sid, 'NULL'), ' ') FROM "
            "(SELECT * FROM userinfo ORDER BY id);");
    }
    // How many rows refer to a local account.
    std::string boundRows()
    {
        return file_->text(
            "SELECT count(*) FROM userinfo WHERE local_bind_account_sid IS NOT NULL;");
    }
    // Builds the form that rows() returns, so the caller writes "NULL" for a missing local
    // account. An empty UPN leaves two slashes in a row, as in "CORP/alice//NULL".
    std::string row(const std::string& sid, const std::string& domain, const std::string& username,
                    const std::string& upn, const std::string& local)
    {
        return sid + "/" + domain + "/" + username + "/" + upn + "/" + local;
    }
};

TEST_F(UserInfoTableTest, LookupsIgnoreAsciiCaseAndReturnTheStoredText)
{
    // Stored in mixed case on purpose: the lookups below use other spellings, and the expected
    // results show that the stored one comes back, not the one asked for.
    table().SetUserInfo(kAliceSid, "CORP", "Alice", "Alice@Corp.Example.com", "");
    auto users = table();

    // Two arguments look a user up by domain and name, a single one by UPN; GetUserUPN is
    // overloaded in the same way, with the SID as its single argument.
    EXPECT_EQ(users.GetUserSid("corp", "ALICE"), kAliceSid);
    EXPECT_EQ(users.GetUserSid("alice@corp.example.COM"), kAliceSid);
    EXPECT_EQ(users.GetDomainAndUsernameByUPN("ALICE@CORP.EXAMPLE.COM"),
              (std::pair<std::string, std::string>{"CORP", "Alice"}));
    EXPECT_EQ(users.GetDomainUsernameAndUpn("s-1-5-21-1004336348-1177238915-682003330-1001"),
              std::make_tuple(std::string("CORP"), std::string("Alice"),
                              std::string("Alice@Corp.Example.com")));
    EXPECT_EQ(users.GetUserUPN("s-1-5-21-1004336348-1177238915-682003330-1001"),
              "Alice@Corp.Example.com");
    EXPECT_EQ(users.GetUserUPN("Corp", "aLiCe"), "Alice@Corp.Example.com");
}

TEST_F(UserInfoTableTest, MissingRowsAreNotFound)
{
    table().SetUserInfo(kAliceSid, "CORP", "alice", "alice@corp.example.com", "");
    auto users = table();
    // The overloads differ in their message: GetUserSid reports "user sid not found" by name, but
    // "user info by upn not found" by UPN. The name "alice" exists in CORP only, so asking for it
    // in OTHER shows that the domain has to match too.
    const struct {
        const char* operation;
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {"GetDomainAndUsernameByUPN", [&] { users.GetDomainAndUsernameByUPN("bob@corp"); },
         "user info by upn not found"},
        {"GetDomainUsernameAndUpn", [&] { users.GetDomainUsernameAndUpn(kBobSid); },
         "user info by sid not found"},
        {"GetUserSid by name", [&] { users.GetUserSid("OTHER", "alice"); }, "user sid not found"},
        {"GetUserSid by UPN", [&] { users.GetUserSid("bob@corp"); },
         "user info by upn not found"},
        {"GetUserUPN by name", [&] { users.GetUserUPN("CORP", "bob"); }, "user upn not found"},
        {"GetUserUPN by SID", [&] { users.GetUserUPN(kBobSid); }, "user info by sid not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        qvtest::expectThrows<DataStoreTableException>(
            c.call, std::string("DataStoreTableException: ") + c.message, 1135);
    }
}

TEST_F(UserInfoTableTest, AnEmptyUpnIsStoredAsEmptyTextAndIsNoUpn)
{
    table().SetUserInfo(kAliceSid, "CORP", "alice", "", "");
    // The two empty arguments are stored differently: the UPN as empty text, the local account as
    // NULL.
    EXPECT_EQ(rows(), row(kAliceSid, "CORP", "alice", "", "NULL"));

    auto users = table();
    // The row exists, so the message is about the UPN. By SID it differs from the "user info by
    // sid not found" of a missing row.
    for (const auto& lookup : std::initializer_list<std::function<void()>>{
             [&] { users.GetUserUPN(kAliceSid); }, [&] { users.GetUserUPN("CORP", "alice"); }})
        qvtest::expectThrows<DataStoreTableException>(
            lookup, "DataStoreTableException: user upn not found", 1135);
    // Here the empty UPN is no error, since the domain and the name can still be returned.
    EXPECT_EQ(users.GetDomainUsernameAndUpn(kAliceSid),
              std::make_tuple(std::string("CORP"), std::string("alice"), std::string()));
}

TEST_F(UserInfoTableTest, StoringASidAgainReplacesItsRowWhole)
{
    table().SetUserInfo(kAliceSid, "CORP", "alice", "alice@corp", kLocalSid);
    // The same SID in another case hits the same row. Nothing of the old row is merged in: the new
    // spelling is kept, and the empty arguments wipe the UPN and the local account instead of
    // leaving them alone.
    table().SetUserInfo("s-1-5-21-1004336348-1177238915-682003330-1001", "NEWCORP", "alice2", "",
                        "");
    EXPECT_EQ(rows(), row("s-1-5-21-1004336348-1177238915-682003330-1001", "NEWCORP", "alice2", "",
                          "NULL"));
}

TEST_F(UserInfoTableTest, ALocalAccountIsBoundToOneUserAtATime)
{
    table().SetUserInfo(kAliceSid, "CORP", "alice", "alice@corp", kLocalSid);
    table().SetUserInfo("S-1-5-21-9", "CORP", "carol", "carol@corp", "S-1-5-21-99");

    // The local account's SID in another case is the same account.
    table().SetUserInfo(kBobSid, "CORP", "bob", "bob@corp",
                        "s-1-5-21-3623811015-3361044348-30300820-1013");
    // Alice has lost the account to bob but keeps the rest of her row and her place in the order.
    // Carol is bound to another account and is not touched.
    EXPECT_EQ(rows(), row(kAliceSid, "CORP", "alice", "alice@corp", "NULL") + " " +
                          row("S-1-5-21-9", "CORP", "carol", "carol@corp", "S-1-5-21-99") + " " +
                          row(kBobSid, "CORP", "bob", "bob@corp",
                              "s-1-5-21-3623811015-3361044348-30300820-1013"));

    // No local account changes no other row.
    table().SetUserInfo("S-1-5-21-10", "CORP", "dave", "dave@corp", "");
    // The two are carol and bob. An empty local account must not clear the references of others.
    EXPECT_EQ(boundRows(), "2");

    table().CleanLocalBindAccountSidReferences("S-1-5-21-99");
    table().CleanLocalBindAccountSidReferences("S-1-5-21-12345");  // no reference: no error
    // Carol's reference is gone and bob's is left.
    EXPECT_EQ(boundRows(), "1");
}

TEST_F(UserInfoTableTest, AFailedStoreKeepsTheLocalAccountWhereItWas)
{
    table().SetUserInfo(kAliceSid, "CORP", "alice", "alice@corp", kLocalSid);
    // The snapshot has alice bound to the local account, so a reference that was cleared and not
    // restored would show in the comparison.
    const std::string before = rows();

    // The insert fails after the references were cleared.
    ASSERT_EQ(file_->exec("CREATE TRIGGER refuse BEFORE INSERT ON userinfo WHEN NEW.username = "
                          "'bob' BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              0);
    qvtest::expectThrows<DataStoreTableException>(
        [&] { table().SetUserInfo(kBobSid, "CORP", "bob", "bob@corp", kLocalSid); },
        "DataStoreTableException: unable to execute statement on userinfo table", 1243);
    EXPECT_EQ(rows(), before);

    // Another connection holds the write lock for longer than the busy wait.
    auto writer = rawFile();
    ASSERT_EQ(writer->exec("BEGIN IMMEDIATE;"), 0);
    qvtest::expectThrows<DataStoreTableException>(
        [&] { table().SetUserInfo(kBobSid, "CORP", "robert", "bob@corp", kLocalSid); },
        "DataStoreTableException: unable to begin transaction on userinfo table", 1137);
    ASSERT_EQ(writer->exec("COMMIT;"), 0);
    EXPECT_EQ(rows(), before);
}

TEST_F(UserInfoTableTest, AStoreThatCannotCommitChangesNothing)
{
    table().SetUserInfo(kAliceSid, "CORP", "alice", "alice@corp", kLocalSid);
    const std::string before = rows();

    // With a rollback journal a commit waits for the readers: one that keeps reading makes the
    // commit fail once the busy wait is over.
    store_.reset();
    ASSERT_EQ(file_->text("PRAGMA journal_mode=DELETE;"), "delete");
    store_ = std::make_unique<nc::DataStore>();
    auto reader = rawFile();
    // BEGIN alone takes no lock. The SELECT takes the shared lock, and the open transaction holds
    // it until the COMMIT below.
    ASSERT_EQ(reader->exec("BEGIN; SELECT count(*) FROM userinfo;"), 0);

    // The reader does not stop the store from beginning and writing, as a reserved lock can exist
    // beside a shared one. Only the commit needs the file for itself, hence "unable to end" and
    // not "unable to begin".
    qvtest::expectThrows<DataStoreTableException>(
        [&] { table().SetUserInfo(kBobSid, "CORP", "bob", "bob@corp", kLocalSid); },
        "DataStoreTableException: unable to end transaction on userinfo table", 1137);
    ASSERT_EQ(reader->exec("COMMIT;"), 0);
    EXPECT_EQ(rows(), before);
}

}  // namespace
