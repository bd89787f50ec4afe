// The user-group and user-DN tables on a real data store, bound to the user of a logon: rows of
// the user's SID or qualified name, the replacement of directory or local groups in one
// transaction, and the user's distinguished name.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "runtime/exceptions.h"
#include "storage/user_dn_table.h"
#include "storage/user_groups_table.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/storage/statement_trace.h"
#include "tests/support/expect_throws.h"
#include "user_records/user/user.h"

namespace {

using nc::DataStoreTableException;
using nc::UserDNTable;
using nc::UserGroupsTable;

using Groups = std::map<std::string, std::set<std::string>>;
using Names = std::set<std::string>;

constexpr const char* kUserSid = "S-1-5-21-1004336348-1177238915-682003330-1001";
// Differs from kUserSid only in the case of the leading S, so it names the same user wherever SIDs
// are compared without regard to case. kOtherSid differs in its last digit and is another user,
// whose rows no call for alice may read or change.
constexpr const char* kLowerSid = "s-1-5-21-1004336348-1177238915-682003330-1001";
constexpr const char* kOtherSid = "S-1-5-21-1004336348-1177238915-682003330-1002";

// The flat domain and the name give the qualified name under which rows can also be stored, such
// as CORP\alice. An empty sid makes a user that can be found by that name only.
std::shared_ptr<nc::User> makeUser(const std::string& sid, const std::string& flatDomain,
                                        const std::string& name)
{
    auto user = std::make_shared<nc::User>();
    user->sid = sid;
    user->name = name;
    user->domain = nc::domain::Domain(flatDomain, "");
    return user;
}

// The tests work from two sides: the tables run on store_, while rows are planted and checked
// through file_, a connection of its own. A check through file_ therefore sees what the store has
// committed, not what it is still writing.
class DirectoryTablesTest : public qvtest::OpenDataStoreTest {
protected:
    // Builds a new table on whatever store_ holds at the moment. Tests that replace store_ with a
    // traced one must call this again afterwards, as a table kept from before would refer to the
    // destroyed store.
    UserGroupsTable groups(const std::shared_ptr<const nc::User>& user)
    {
        return UserGroupsTable(*store_, user);
    }

    void storeRow(const std::string& userId, const std::string& domain, const std::string& name)
    {
        // The values are pasted into the SQL text, so they must not contain a single quote. A
        // failed ASSERT_EQ leaves only this helper; the calling test goes on.
        ASSERT_EQ(file_->exec("INSERT INTO usergroups (user_id, group_domain, group_name) VALUES "
                              "('" + userId + "', '" + domain + "', '" + name + "');"),
                  0);
    }

    // "user_id:group_domain/group_name" of every row, sorted.
    std::string rows()
    {
        // ORDER BY 1 sorts by the joined text, so the order does not depend on when rows were
        // inserted. For one user the local groups come first, because "." sorts before letters:
        // "...:./Users" precedes "...:corp.example.com/admins".
        return file_->text(
            "SELECT group_concat(row, ' ') FROM (SELECT user_id || ':' || group_domain || '/' || "
            "group_name AS row FROM usergroups ORDER BY 1);");
    }

    // Makes the insert of one group name fail on every connection, since the trigger is stored in
    // the database file. RAISE(ABORT) undoes just the failing statement and leaves the transaction
    // open, so the rows deleted and inserted before it return only if the table code rolls back.
    void refuseInsertOf(const std::string& groupName)
    {
        ASSERT_EQ(file_->exec("CREATE TRIGGER refuse BEFORE INSERT ON usergroups WHEN "
                              "NEW.group_name = '" + groupName +
                              "' BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
                  0);
    }

    const std::shared_ptr<nc::User> alice_ = makeUser(kUserSid, "CORP", "alice");
};

TEST_F(DirectoryTablesTest, GroupsAreReadFromTheRowsOfTheSidAndOfTheQualifiedName)
{
    // A user without rows gets empty collections, not an exception; a missing distinguished name,
    // by contrast, throws.
    EXPECT_EQ(groups(alice_).getADUserGroups(), Groups{});
    EXPECT_EQ(groups(alice_).getLocalUserGroups(), Names{});

    // The rows mix both keys of alice in different letter case. The group domain "." marks a local
    // group, and every other domain a directory group. The two "admins" rows, one under the name
    // and one under the SID, must come out as a single entry.
    storeRow(kLowerSid, "corp.example.com", "vpn users");
    storeRow("corp\\ALICE", "corp.example.com", "admins");
    storeRow(kUserSid, "corp.example.com", "admins");  // the same membership twice
    storeRow(kUserSid, "emea.corp.example.com", "sales");
    storeRow(kUserSid, ".", "Administrators");
    storeRow("CORP\\alice", ".", "Users");
    storeRow(kOtherSid, "corp.example.com", "others");
    storeRow("CORP\\bob", ".", "Guests");

    EXPECT_EQ(groups(alice_).getADUserGroups(),
              (Groups{{"corp.example.com", {"admins", "vpn users"}},
                      {"emea.corp.example.com", {"sales"}}}));
    EXPECT_EQ(groups(alice_).getLocalUserGroups(), (Names{"Administrators", "Users"}));

    // A user without SID reads the rows of its qualified name.
    const auto unresolved = makeUser("", "CORP", "alice");
    // Of the rows above, only "corp\ALICE" and "CORP\alice" match without a SID, so "vpn users",
    // "sales" and "Administrators" drop out.
    EXPECT_EQ(groups(unresolved).getADUserGroups(), (Groups{{"corp.example.com", {"admins"}}}));
    EXPECT_EQ(groups(unresolved).getLocalUserGroups(), Names{"Users"});
}

TEST_F(DirectoryTablesTest, StoredGroupsAreNotWrittenAgain)
{
    storeRow(kUserSid, "corp.example.com", "admins");
    storeRow("CORP\\alice", "corp.example.com", "vpn users");
    storeRow(kUserSid, ".", "Users");

    qvtest::StatementTrace trace;
    store_ = std::make_unique<nc::DataStore>();  // a connection the trace sees
    // The comparison covers the rows of both keys together: "admins" under the SID and "vpn users"
    // under the name equal the requested set. Nothing is written, so the row under the name also
    // keeps its key.
    groups(alice_).setADUserGroups({{"corp.example.com", {"admins", "vpn users"}}});
    groups(alice_).setLocalUserGroups({"Users"});
    // Shows that the trace does record this store; without it the three checks for absent
    // statements could pass on an empty trace.
    EXPECT_TRUE(trace.mentions("SELECT group_name FROM usergroups"));
    EXPECT_FALSE(trace.mentions("BEGIN"));
    EXPECT_FALSE(trace.mentions("DELETE"));
    EXPECT_FALSE(trace.mentions("INSERT"));
}

TEST_F(DirectoryTablesTest, EachKindOfGroupsIsReplacedWithoutTouchingTheOther)
{
    storeRow("CORP\\alice", "corp.example.com", "admins");
    storeRow(kUserSid, ".", "Users");
    storeRow(kOtherSid, "corp.example.com", "others");

    // The stored "admins" row is keyed by the qualified name. The replacement removes the rows of
    // both keys and writes the new ones under the SID, so "admins" appears below with kUserSid.
    // The local "Users" row and the other user's row stay.
    groups(alice_).setADUserGroups({{"corp.example.com", {"admins", "vpn users"}},
                                    {"emea.corp.example.com", {"sales"}}});
    const std::string others = std::string(kOtherSid) + ":corp.example.com/others";
    EXPECT_EQ(rows(), std::string(kUserSid) + ":./Users " + kUserSid + ":corp.example.com/admins " + kUserSid +
                          ":corp.example.com/vpn users " + kUserSid + ":emea.corp.example.com/sales " +
                          others);

    groups(alice_).setLocalUserGroups({"Administrators", "Users"});
    // An empty set is a real replacement: it removes both local rows and leaves the directory
    // groups, which the next call then reduces to one.
    groups(alice_).setLocalUserGroups({});
    groups(alice_).setADUserGroups({{"corp.example.com", {"admins"}}});
    EXPECT_EQ(rows(), std::string(kUserSid) + ":corp.example.com/admins " + others);

    // A domain without names is never what is stored: the groups are written again, without it.
    qvtest::StatementTrace trace;
    store_ = std::make_unique<nc::DataStore>();  // a connection the trace sees
    groups(alice_).setADUserGroups({{"corp.example.com", {"admins"}}, {"empty.example.com", {}}});
    // A single DELETE clears the directory groups of all domains under both keys; the != condition
    // spares the local rows.
    EXPECT_EQ(trace.count("DELETE FROM usergroups WHERE user_id IN (?, ?) AND group_domain!=?;"),
              1u);
    EXPECT_EQ(rows(), std::string(kUserSid) + ":corp.example.com/admins " + others);
}

TEST_F(DirectoryTablesTest, AFailedReplacementLeavesTheStoredGroups)
{
    storeRow(kUserSid, "corp.example.com", "admins");
    storeRow(kUserSid, ".", "Users");
    const std::string before = rows();

    refuseInsertOf("refused");
    const std::string failure =
        "DataStoreTableException: unable to execute statement on usergroups table";
    qvtest::expectThrows<DataStoreTableException>(
        [&] {
            // The refused name is in the second domain in map order, so a replacement writing in
            // that order fails after the old rows are deleted and "sales" is inserted. Only a
            // rollback of the whole transaction brings back the state compared below.
            groups(alice_).setADUserGroups({{"a.example.com", {"sales"}},
                                            {"b.example.com", {"refused"}}});
        },
        failure, 1243);
    // "Administrators" sorts before "refused", so this also fails partway. Getting the same error
    // text as above shows that the first failure left no transaction open, since a second BEGIN on
    // the same connection would have failed instead.
    qvtest::expectThrows<DataStoreTableException>(
        [&] { groups(alice_).setLocalUserGroups({"Administrators", "refused"}); }, failure, 1243);
    EXPECT_EQ(rows(), before);

    auto writer = rawFile();
    // Holds the write lock from a third connection. The requested empty set differs from the
    // stored "Users", so the store has to start a transaction, and it must fail there, before any
    // row is deleted.
    ASSERT_EQ(writer->exec("BEGIN IMMEDIATE;"), 0);
    qvtest::expectThrows<DataStoreTableException>(
        [&] { groups(alice_).setLocalUserGroups({}); },
        "DataStoreTableException: unable to begin transaction on usergroups table", 1137);
    ASSERT_EQ(writer->exec("COMMIT;"), 0);
    EXPECT_EQ(rows(), before);
}

TEST_F(DirectoryTablesTest, OtherConnectionsSeeTheOldGroupsUntilTheNewOnesAreComplete)
{
    storeRow(kUserSid, "corp.example.com", "admins");
    const std::string before = rows();

    qvtest::StatementTrace trace;
    store_ = std::make_unique<nc::DataStore>();  // a connection the trace sees
    std::string seen;
    // When the first insert starts, the user's old rows are already deleted on the store's
    // connection.
    trace.beforeStatement(
        "INSERT INTO usergroups (user_id, group_domain, group_name) VALUES(?, ?, ?);",
        [&] { seen = rows(); });
    groups(alice_).setADUserGroups({{"corp.example.com", {"admins", "sales"}}});
    // The deletion is not yet committed, so file_ still reads the old row. An empty text here
    // would mean that the rows had vanished for others or that the hook never ran.
    EXPECT_EQ(seen, before);
    EXPECT_EQ(rows(), std::string(kUserSid) + ":corp.example.com/admins " + kUserSid +
                          ":corp.example.com/sales");
}

TEST_F(DirectoryTablesTest, AUserWithoutSidCannotReplaceGroups)
{
    const auto unresolved = makeUser("", "CORP", "alice");
    storeRow("CORP\\alice", "corp.example.com", "admins");
    storeRow("CORP\\alice", ".", "Users");
    const std::string before = rows();

    qvtest::StatementTrace trace;
    store_ = std::make_unique<nc::DataStore>();  // a connection the trace sees
    // Both requests differ from the stored groups, so both need a write, and new rows are keyed by
    // the SID. The refusal comes after the comparison but before the DELETE: the trace shows the
    // SELECT only, and the old rows survive.
    for (const auto& replace : {std::function<void()>{[&] {
                                    groups(unresolved).setADUserGroups({{"c.example.com", {"x"}}});
                                }},
                                std::function<void()>{[&] {
                                    groups(unresolved).setLocalUserGroups({});
                                }}})
        qvtest::expectThrows<DataStoreTableException>(replace,
                                                      "DataStoreTableException: no user id", 1046);
    EXPECT_TRUE(trace.mentions("SELECT group_name FROM usergroups"));
    EXPECT_FALSE(trace.mentions("DELETE"));
    EXPECT_EQ(rows(), before);

    // Groups equal to the stored ones need no SID: nothing is written.
    groups(unresolved).setADUserGroups({{"corp.example.com", {"admins"}}});
}

TEST_F(DirectoryTablesTest, TheDistinguishedNameIsStoredOncePerSid)
{
    UserDNTable dn(*store_, alice_);
    qvtest::expectThrows<DataStoreTableException>(
        [&] { dn.getUserDN(); }, "DataStoreTableException: user_dn not found", 1135);

    dn.setUserDN("CN=Alice,OU=Staff,DC=corp,DC=example,DC=com");
    // This user has neither name nor domain, so the SID alone finds the row, in either letter
    // case.
    EXPECT_EQ(UserDNTable(*store_, makeUser(kLowerSid, "", "")).getUserDN(),
              "CN=Alice,OU=Staff,DC=corp,DC=example,DC=com");
    {
        qvtest::StatementTrace trace;
        nc::DataStore traced;
        UserDNTable(traced, alice_).setUserDN("CN=Alice,OU=Staff,DC=corp,DC=example,DC=com");
        EXPECT_TRUE(trace.mentions("SELECT user_dn FROM users_dn"));
        EXPECT_FALSE(trace.mentions("INSERT"));
    }
    // Another DN replaces it, whatever the letter case of the SID.
    UserDNTable(*store_, makeUser(kLowerSid, "", "")).setUserDN("cn=Alice,ou=Sales,dc=corp");
    // dn was created before the change and still gives the new name, so the table object reads the
    // database at each call and keeps no copy.
    EXPECT_EQ(dn.getUserDN(), "cn=Alice,ou=Sales,dc=corp");
    EXPECT_EQ(file_->text("SELECT count(*) FROM users_dn;"), "1");
}

}  // namespace
