// The capabilities table on a real data store: lists by user and type, the record of uses, and
// the synchronisation with the identity server's list, with the seeds the trigger removes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/machine.h"
#include "runtime/exceptions.h"
#include "storage/capabilities_table.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/storage/statement_trace.h"
#include "tests/support/expect_throws.h"

namespace {

using nc::Capability;
using nc::CapabilitiesTable;
using nc::DataStoreTableException;

// One tick is 100 ns. setClock multiplies by this, so 1'700'000'000 seconds become
// 17'000'000'000'000'000 ticks, which still fits 64 bits.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// "id/type/name/token_type/counter/used_times/last_time_used/last_domain_used"
std::string describe(const Capability& c)
{
    // The type comes before the name here, while the constructor of Capability takes the name
    // first. Empty fields leave their slashes, so a fresh sms row reads "c1/sms/name of
    // c1//0/0/0/".
    return c.id + "/" + c.type + "/" + c.name + "/" + c.token_type + "/" +
           std::to_string(c.counter) + "/" + std::to_string(c.used_times) + "/" +
           std::to_string(c.last_time_used) + "/" + c.last_domain_used;
}

std::vector<std::string> describe(const std::vector<Capability>& list)
{
    std::vector<std::string> texts;
    for (const auto& c : list) texts.push_back(describe(c));
    return texts;
}

// The name follows from the id, so an expected row can be written down from the id alone: "c1"
// gives "name of c1". The counter is 0.
Capability capability(const char* id, const char* type, const char* tokenType = "")
{
    return Capability(id, std::string("name of ") + id, type, tokenType, 0);
}

class CapabilitiesTableTest : public qvtest::OpenDataStoreTest {
protected:
    // Looks at store_ on each call, so a test that opens the data store again gets a table on the
    // new one by calling this again.
    CapabilitiesTable table(const std::string& user) { return CapabilitiesTable(*store_, user); }

    // The user's rows as stored, in insertion order, in the form of describe().
    std::string storedRows(const std::string& user)
    {
        // Reads the database file without going through CapabilitiesTable, so it shows what is
        // stored and not what the table makes of it. The ifnull matters: joining a NULL gives
        // NULL, and group_concat would silently leave that row out. A user without rows gives an
        // empty text.
        return file_->text(
            "SELECT group_concat(capability_id || '/' || type || '/' || name || '/' || token_type "
            "|| '/' || counter || '/' || used_times || '/' || last_time_used || '/' || "
            "ifnull(last_domain_used, 'NULL'), ' ') FROM (SELECT * FROM capabilities WHERE "
            "username = '" + user + "' ORDER BY id);");
    }

    void storeSeed(const std::string& capabilityId)
    {
        // A seed row carries no user name, just the capability id. That is why users with the same
        // id share one seed in the tests below.
        ASSERT_EQ(file_->exec("INSERT INTO oath (capability_id, seed, token_type) VALUES ('" +
                              capabilityId + "', 'SEED', 'totp');"),
                  0);
    }
    std::string seeds()
    {
        return file_->text("SELECT group_concat(capability_id, ' ') FROM oath;");
    }

    // The system clock stands at `seconds` since 1970.
    static void setClock(std::int64_t seconds) { qvsim::setSystemTime(seconds * kTicksPerSecond); }
};

TEST_F(CapabilitiesTableTest, ListsHoldTheUsersRowsOfExactlyTheType)
{
    auto alice = table("Alice");
    // The four rows share the id "a": the type is part of what identifies a row. The types differ
    // by case or by a longer name, so a filter that ignored case or matched a prefix would return
    // too much.
    for (const char* type : {"push", "Push", "push_accept", "sms"})
        alice.SetCapability(capability("a", type));
    table("bob").SetCapability(capability("b", "push"));

    // The user matches in any of the spellings used here, the type only exactly: "PUSH" finds
    // nothing although "push" and "Push" are stored. An empty type returns the rows of every type.
    const struct {
        const char* user;
        const char* type;
        std::vector<std::string> ids;
    } cases[] = {
        {"alice", "", {"a/push", "a/Push", "a/push_accept", "a/sms"}},
        {"ALICE", "push", {"a/push"}},
        {"alice", "Push", {"a/Push"}},
        {"alice", "PUSH", {}},
        {"bob", "", {"b/push"}},
        {"carol", "", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ids;
        for (const auto& found : table(c.user).GetCapabilitiesList(c.type))
            ids.push_back(found.id + "/" + found.type);
        EXPECT_EQ(ids, c.ids) << c.user << " " << c.type;
    }
}

TEST_F(CapabilitiesTableTest, InsertStartsTheFiguresAtZeroAndRefusesAPairTheUserHas)
{
    auto alice = table("alice");
    // The counter 5, the use count 3 and the time 99 are dropped on insert, while the domain is
    // kept, hence "0/0/0/Domain" in the stored row.
    alice.SetCapability(Capability("c1", "Phone", "sms", "", 5, 3, 99, "Domain"));
    EXPECT_EQ(storedRows("alice"), "c1/sms/Phone//0/0/0/Domain");

    qvtest::expectThrows<DataStoreTableException>(
        [&] { table("ALICE").SetCapability(capability("c1", "sms")); },
        "DataStoreTableException: unable execute statement on cabapilities table", 1243);
    // The same id with another type, or for another user, is another row.
    alice.SetCapability(capability("c1", "call"));
    table("bob").SetCapability(capability("c1", "sms"));
    // The two rows are c1/sms and c1/call. The refused insert has added nothing, and bob's row is
    // not in alice's list.
    EXPECT_EQ(alice.GetCapabilitiesList("").size(), 2u);
}

TEST_F(CapabilitiesTableTest, OathWithoutTokenTypeReadsAsTotpAndTheRowStaysEmpty)
{
    // Set field by field on purpose: an oath capability made by the full constructor without a
    // token type ends up stored as totp, as the removal test shows, and the empty value would
    // never reach the table.
    Capability stored;  // the record as an older version may have written it
    stored.id = "c1";
    stored.name = "app";
    stored.type = "oath";
    auto alice = table("alice");
    alice.SetCapability(stored);
    alice.SetCapability(capability("c2", "oath", "hotp"));
    alice.SetCapability(capability("c3", "sms"));

    // Only c1 gets the default: a token type that is set stays, here hotp, and a type other than
    // oath keeps its empty one.
    EXPECT_EQ(describe(alice.GetCapabilitiesList("")),
              (std::vector<std::string>{"c1/oath/app/totp/0/0/0/", "c2/oath/name of c2/hotp/0/0/0/",
                                        "c3/sms/name of c3//0/0/0/"}));
    alice.SetCapabilityUsed(stored, "d");
    EXPECT_EQ(alice.GetLastUsedCapability().token_type, "totp");
    // Asks the file itself. quote() tells an empty text, shown as two quotes, from NULL, and the
    // result shows that neither reading nor recording a use wrote totp back.
    EXPECT_EQ(file_->text("SELECT quote(token_type) FROM capabilities WHERE capability_id = 'c1';"),
              "''");
}

TEST_F(CapabilitiesTableTest, UsesAreCountedAndTheLastUsedIsFound)
{
    auto alice = table("alice");
    alice.SetCapability(capability("c1", "sms"));
    alice.SetCapability(capability("c2", "push"));
    // Rows exist, but none has been used, and such a row does not count as last used.
    qvtest::expectThrows<DataStoreTableException>(
        [&] { alice.GetLastUsedCapability(); },
        "DataStoreTableException: last used capability not found", 1135);

    setClock(1'700'000'000);
    alice.SetCapabilityUsed(capability("c1", "sms"), "FIRST");
    setClock(1'700'000'100);
    // The second use, under another spelling of the user, raises the count to 2 and replaces both
    // time and domain. The time is stored in seconds since 1970, not in the ticks of the system
    // clock.
    table("ALICE").SetCapabilityUsed(capability("c1", "sms"), "second");
    EXPECT_EQ(describe(alice.GetLastUsedCapability()), "c1/sms/name of c1//0/2/1700000100/second");

    setClock(1'700'000'200);
    // The later time, 1700000200 against 1700000100, makes c2 the last used, although c1 has more
    // uses. An empty domain is accepted.
    alice.SetCapabilityUsed(capability("c2", "push"), "");
    EXPECT_EQ(describe(alice.GetLastUsedCapability()), "c2/push/name of c2//0/1/1700000200/");

    // A use of a capability the user does not have changes nothing.
    alice.SetCapabilityUsed(capability("c2", "sms"), "x");
    // The id and type exist, but for alice. Nothing is inserted for bob either, so his lookup
    // below still finds no last used capability.
    table("bob").SetCapabilityUsed(capability("c1", "sms"), "x");
    EXPECT_EQ(storedRows("alice"),
              "c1/sms/name of c1//0/2/1700000100/second c2/push/name of c2//0/1/1700000200/");
    qvtest::expectThrows<DataStoreTableException>(
        [&] { table("bob").GetLastUsedCapability(); },
        "DataStoreTableException: last used capability not found", 1135);
}

TEST_F(CapabilitiesTableTest, RemovingACapabilityRemovesTheSeedOfItsIdForEveryUser)
{
    table("alice").SetCapability(capability("c1", "oath"));
    table("bob").SetCapability(capability("c1", "oath"));
    storeSeed("c1");
    storeSeed("c2");

    // The id matches but the type does not, so no row is deleted and the seed of c1 stays.
    table("ALICE").RemoveCapability(capability("c1", "sms"));  // no such row: nothing happens
    EXPECT_EQ(seeds(), "c1 c2");
    table("ALICE").RemoveCapability(capability("c1", "oath"));
    EXPECT_EQ(storedRows("alice"), "");
    // Bob keeps his row although the seed it shared with alice's is gone.
    EXPECT_EQ(storedRows("bob"), "c1/oath/name of c1/totp/0/0/0/");
    EXPECT_EQ(seeds(), "c2");
}

// The synchronisation: what the user's rows are after SetCapabilitiesList, from rows stored
// before (c1 used once) and the list given.
TEST_F(CapabilitiesTableTest, ListSynchronisationKeepsMatchingRowsAndReplacesTheOthers)
{
    // The row of c1 after the one use recorded before the synchronisation. A row that was kept
    // still shows this use, while one deleted and inserted again would show "0/0/0/".
    const std::string c1Used = "c1/sms/name of c1//0/1/1700000000/dom";
    const struct {
        const char* what;
        std::vector<Capability> stored;
        // Rows match by id and exact type, and nothing else is compared or copied: in the second
        // case name, token type, figures and domain differ, and the stored row stays as it was.
        std::vector<Capability> list;
        // Kept rows come first because new ones are inserted after them: c3 leads the list in the
        // third case but follows c1 here.
        std::string rows;
    } cases[] = {
        {"nothing stored",
         {},
         {capability("c1", "sms"), capability("c2", "push")},
         "c1/sms/name of c1//0/0/0/ c2/push/name of c2//0/0/0/"},
        {"equal list with other values",
         {capability("c1", "sms")},
         {Capability("c1", "renamed", "sms", "totp", 7, 8, 9, "other")},
         c1Used},
        {"one added, one removed",
         {capability("c1", "sms"), capability("c2", "push")},
         {capability("c3", "call"), capability("c1", "sms")},
         c1Used + " c3/call/name of c3//0/0/0/"},
        {"type changed",
         {capability("c1", "sms")},
         {capability("c1", "call")},
         "c1/call/name of c1//0/0/0/"},
        {"id differing in case",
         {capability("c1", "sms")},
         {capability("C1", "sms")},
         "C1/sms/name of C1//0/0/0/"},
        {"empty list", {capability("c1", "sms"), capability("c2", "push")}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one data store, so the rows of the previous case have to go first.
        ASSERT_EQ(file_->exec("DELETE FROM capabilities;"), 0);
        auto stored = table("Alice");
        for (const auto& s : c.stored) stored.SetCapability(s);
        setClock(1'700'000'000);
        // In the case with nothing stored this matches no row and changes nothing, so that case
        // still starts empty.
        stored.SetCapabilityUsed(capability("c1", "sms"), "dom");

        table("alice").SetCapabilitiesList(c.list);
        EXPECT_EQ(storedRows("Alice"), c.rows);
    }
}

TEST_F(CapabilitiesTableTest, EqualListExecutesNoInsertOrDelete)
{
    auto alice = table("alice");
    alice.SetCapabilitiesList({capability("c1", "sms"), capability("c2", "oath")});
    // Gives the row figures that a delete and insert would reset, so a rewrite would also show in
    // the stored rows.
    alice.SetCapabilityUsed(capability("c2", "oath"), "dom");
    storeSeed("c2");
    const std::string before = storedRows("alice");

    // The trace sees connections opened after it: open the data store again under it.
    qvtest::StatementTrace trace;
    store_ = std::make_unique<nc::DataStore>();
    // The order is reversed and c2 now says hotp, yet the list counts as equal, because the pairs
    // of id and type are the same.
    table("ALICE").SetCapabilitiesList({capability("c2", "oath", "hotp"), capability("c1", "sms")});
    // Without this an empty trace would satisfy the two checks below and the test would prove
    // nothing.
    ASSERT_TRUE(trace.mentions("SELECT")) << "the trace must see the table's statements";
    EXPECT_FALSE(trace.mentions("INSERT"));
    EXPECT_FALSE(trace.mentions("DELETE"));
    EXPECT_EQ(storedRows("alice"), before);
    EXPECT_EQ(seeds(), "c2");
}

TEST_F(CapabilitiesTableTest, ChangedTypeDropsTheSeedOfTheIdAlsoForOtherUsers)
{
    table("alice").SetCapabilitiesList({capability("c1", "oath"), capability("c2", "oath")});
    table("bob").SetCapabilitiesList({capability("c1", "oath")});
    storeSeed("c1");
    storeSeed("c2");

    table("alice").SetCapabilitiesList({capability("c1", "push"), capability("c2", "oath")});
    // The changed type is a delete of c1/oath and an insert of c1/push, so c1 now stands after c2,
    // which was kept.
    EXPECT_EQ(storedRows("alice"), "c2/oath/name of c2/totp/0/0/0/ c1/push/name of c1//0/0/0/");
    EXPECT_EQ(storedRows("bob"), "c1/oath/name of c1/totp/0/0/0/");
    EXPECT_EQ(seeds(), "c2");

    // An empty list is a valid one and removes what is left, here both rows, and the seed of c2
    // with them.
    table("alice").SetCapabilitiesList({});
    EXPECT_EQ(storedRows("alice"), "");
    EXPECT_EQ(seeds(), "");
}

TEST_F(CapabilitiesTableTest, FailedSynchronisationLeavesRowsAndSeedsAsTheyWere)
{
    table("alice").SetCapabilitiesList({capability("c0", "oath")});
    storeSeed("c0");
    const std::string before = storedRows("alice");

    qvtest::expectThrows<DataStoreTableException>(
        [&] {
            // The second c1/sms repeats a pair the user already has by then, so its insert fails.
            // What was done before it, the first c1/sms included, has to be undone, or the rows
            // and seeds below would differ.
            table("alice").SetCapabilitiesList({capability("c1", "sms"), capability("c1", "sms")});
        },
        "DataStoreTableException: unable execute statement on cabapilities table", 1243);
    EXPECT_EQ(storedRows("alice"), before);
    EXPECT_EQ(seeds(), "c0");

    // Another connection holds the write lock for longer than the busy wait.
    auto other = rawFile();
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything, so the
    // synchronisation cannot begin its own transaction. The code 1137 tells this failure from that
    // of a statement, 1243.
    ASSERT_EQ(other->exec("BEGIN IMMEDIATE;"), 0);
    qvtest::expectThrows<DataStoreTableException>(
        [&] { table("alice").SetCapabilitiesList({}); },
        "DataStoreTableException: unable to begin transaction on capabilities table", 1137);
    // Ends the other transaction before the rows are compared. It wrote nothing, so a difference
    // could only come from the failed synchronisation.
    ASSERT_EQ(other->exec("COMMIT;"), 0);
    EXPECT_EQ(storedRows("alice"), before);
}

}  // namespace
