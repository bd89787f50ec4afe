// The data store file ".qvdata" on real encrypted files: the version-8 schema of a new file, a
// creation that fails half-way and its repair, files of other versions, and open failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sim/registry.h"
#include "runtime/exceptions.h"
#include "storage/capabilities_table.h"
#include "storage/data_store.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/storage/sqlite_authorizer.h"
#include "tests/storage/statement_trace.h"
#include "tests/support/expect_throws.h"

namespace {

using nc::DataStore;
using nc::DataStoreException;
using nc::DataStoreTableException;

// What the schema creation executes, in this order: the file format of version 8.
const std::vector<std::string> kSchemaStatements = {
    "CREATE TABLE IF NOT EXISTS capabilities (id INTEGER PRIMARY KEY, capability_id TEXT NOT NULL, "
    "username TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL, type TEXT NOT NULL, token_type "
    "TEXT NOT NULL, counter INTEGER DEFAULT 0, used_times INTEGER DEFAULT 0, last_time_used "
    "INTEGER DEFAULT 0, last_domain_used TEXT COLLATE NOCASE);",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_capabilities ON capabilities (capability_id, username, "
    "type);",
    "CREATE TRIGGER IF NOT EXISTS tr_capabilities_delete AFTER DELETE ON capabilities BEGIN DELETE "
    "FROM oath WHERE capability_id=old.capability_id; END;",
    "CREATE TABLE IF NOT EXISTS oath (capability_id TEXT PRIMARY KEY, seed TEXT NOT NULL, "
    "interval_counter INTEGER DEFAULT 0, offset INTEGER DEFAULT 0, length INTEGER DEFAULT 0, "
    "token_type TEXT NOT NULL);",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_oath ON oath (capability_id);",
    "PRAGMA user_version = 8",
    "CREATE TABLE IF NOT EXISTS usergroups (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT "
    "NULL COLLATE NOCASE, group_domain TEXT NOT NULL, group_name TEXT NOT NULL);",
    "CREATE INDEX IF NOT EXISTS idx_usergroup ON usergroups (user_id);",
    "CREATE TABLE IF NOT EXISTS otp_usage (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT "
    "NULL, otp TEXT NOT NULL, counter INTEGER DEFAULT 0);",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_otp_usage ON otp_usage (username,otp,counter);",
    "CREATE TABLE IF NOT EXISTS userbiometrics (id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT "
    "NULL, biometricinfo BLOB NOT NULL);",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_userbiometrics ON userbiometrics (sid);",
    "CREATE TABLE IF NOT EXISTS userinfo (id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT NULL "
    "UNIQUE COLLATE NOCASE, domain TEXT NOT NULL COLLATE NOCASE, username TEXT NOT NULL COLLATE "
    "NOCASE, upn TEXT DEFAULT '' COLLATE NOCASE, local_bind_account_sid TEXT COLLATE NOCASE);",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_userinfo ON userinfo (sid);",
    "CREATE TABLE IF NOT EXISTS smartcards (id INTEGER PRIMARY KEY AUTOINCREMENT, userupn TEXT NOT "
    "NULL, reader TEXT NOT NULL, card TEXT NOT NULL, provider TEXT NOT NULL, container TEXT NOT "
    "NULL, instance_id TEXT, is_virtual BIT DEFAULT 0, last_time_used INTEGER DEFAULT 0);",
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_smartcards ON smartcards (userupn, reader, card, "
    "container);",
    "CREATE TABLE IF NOT EXISTS domain_info (dns_name TEXT NOT NULL UNIQUE COLLATE NOCASE, "
    "flat_name TEXT NOT NULL UNIQUE COLLATE NOCASE, PRIMARY KEY(dns_name, flat_name));",
    "CREATE TABLE IF NOT EXISTS users_alias_mapping (sid TEXT NOT NULL COLLATE NOCASE, "
    "username_desc TEXT NOT NULL UNIQUE COLLATE NOCASE);",
    "CREATE INDEX IF NOT EXISTS idx_username_inputs ON users_alias_mapping(sid);",
    "CREATE TABLE IF NOT EXISTS users_dn (user_id TEXT NOT NULL COLLATE NOCASE, user_dn TEXT NOT "
    "NULL, PRIMARY KEY(user_id));",
};

// Creation order, not alphabetical: compared with the result of kTableNames, which sorts by rowid.
constexpr const char* kTablesInOrder =
    "capabilities oath usergroups otp_usage userbiometrics userinfo smartcards domain_info "
    "users_alias_mapping users_dn";
// The inner query fixes the order, as group_concat does not promise one. The name filter leaves
// out SQLite's own tables, such as the sqlite_sequence that AUTOINCREMENT brings along.
constexpr const char* kTableNames =
    "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master WHERE type = 'table' AND "
    "name NOT LIKE 'sqlite_%' ORDER BY rowid);";
// Counts indexes and triggers as well as tables, so 0 means that nothing of the schema is there.
constexpr const char* kObjectCount = "SELECT count(*) FROM sqlite_master;";

bool isSchemaStatement(const std::string& sql)
{
    // A prefix test with the equals sign: setting user_version counts as schema work, while
    // reading it to look at the file does not. A journal_mode statement counts wherever the word
    // stands.
    return sql.rfind("CREATE", 0) == 0 || sql.rfind("PRAGMA user_version =", 0) == 0 ||
           sql.find("journal_mode") != std::string::npos;
}

std::vector<std::string> schemaStatements(const qvtest::StatementTrace& trace)
{
    std::vector<std::string> found;
    for (const auto& sql : trace.statements())
        if (isSchemaStatement(sql)) found.push_back(sql);
    return found;
}

std::string fileBytes(const std::string& path)
{
    // Binary mode keeps the bytes unchanged for comparison. A file that cannot be opened reads as
    // an empty string.
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

class DataStoreFile : public qvtest::DataStoreTest {
protected:
    // The file holds the complete schema at version 8 in write-ahead-log mode.
    void expectCompleteSchema() { expectCompleteSchema(*rawFile()); }
    // For a connection the test already holds. The overload above opens a temporary one, which
    // lives until the end of that statement.
    static void expectCompleteSchema(qvtest::RawConnection& file)
    {
        EXPECT_EQ(file.text("PRAGMA user_version;"), "8");
        EXPECT_EQ(file.text("PRAGMA journal_mode;"), "wal");
        EXPECT_EQ(file.text(kTableNames), kTablesInOrder);
        // One per CREATE INDEX in kSchemaStatements. The name filter leaves out the indexes SQLite
        // adds by itself for UNIQUE and PRIMARY KEY columns.
        EXPECT_EQ(file.text("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name "
                            "LIKE 'idx_%';"),
                  "8");
        EXPECT_EQ(file.text("SELECT group_concat(name) FROM sqlite_master WHERE type = 'trigger';"),
                  "tr_capabilities_delete");
    }

    // The file holds no schema object at version 0 and was never switched to write-ahead logging.
    void expectBlankFile() { expectBlankFile(*rawFile()); }
    static void expectBlankFile(qvtest::RawConnection& file)
    {
        // No objects and version 0 together are what makes the store take a file for blank; the
        // rollback journal mode shows that the switch after the commit did not happen.
        EXPECT_EQ(file.text(kObjectCount), "0");
        EXPECT_EQ(file.text("PRAGMA user_version;"), "0");
        EXPECT_EQ(file.text("PRAGMA journal_mode;"), "delete");
    }
};

TEST_F(DataStoreFile, FirstOpenCreatesTheWholeSchemaAndLaterOpensLeaveIt)
{
    ASSERT_FALSE(std::filesystem::exists(dataFile()));
    {
        // Declared before the store so that it records the statements of the opening itself. The
        // block closes both before the second open.
        qvtest::StatementTrace trace;
        DataStore created;
        std::vector<std::string> expected = kSchemaStatements;
        expected.push_back("PRAGMA journal_mode=WAL;");
        EXPECT_EQ(schemaStatements(trace), expected);

        // The statements run in one transaction; write-ahead logging is switched on after it.
        const auto all = trace.statements();
        // Gives the position of a statement, or the size of the list when it was not executed; a
        // missing COMMIT thus fails the last of the three order checks.
        const auto at = [&](const std::string& sql) {
            return std::find(all.begin(), all.end(), sql) - all.begin();
        };
        EXPECT_LT(at("BEGIN IMMEDIATE TRANSACTION;"), at(kSchemaStatements.front()));
        EXPECT_LT(at(kSchemaStatements.back()), at("COMMIT TRANSACTION;"));
        EXPECT_LT(at("COMMIT TRANSACTION;"), at("PRAGMA journal_mode=WAL;"));
        EXPECT_EQ(trace.count("BEGIN IMMEDIATE TRANSACTION;"), 1u);
    }
    expectCompleteSchema();

    qvtest::StatementTrace trace;
    DataStore opened;
    // A complete file is recognised by reading alone: no schema statement is executed and no
    // transaction is begun.
    EXPECT_EQ(schemaStatements(trace), std::vector<std::string>{});
    EXPECT_FALSE(trace.mentions("BEGIN"));
}

// Every step of the schema creation refused in turn: nothing of the schema remains, and the next
// open of the file, which it left blank, creates the schema.
TEST_F(DataStoreFile, CreationFailingAtAnyStepLeavesNothingAndTheNextOpenCreatesTheSchema)
{
    struct Step {
        const char* object;
        const char* message;
        // Selects the exception class and with it the prefix of the message; setting the version
        // is the one step that raises the plain store exception.
        bool tableException;
    };
    // One entry per statement of kSchemaStatements, in the same order. A new schema statement
    // needs an entry here, or its failure goes untested.
    const Step steps[] = {
        {"capabilities", "unable to create capabilites table", true},
        {"idx_capabilities", "unable to create capabilites table index", true},
        {"tr_capabilities_delete", "unable to create capabilites table delete trigger", true},
        {"oath", "unable to create OATH table", true},
        {"idx_oath", "unable to create OATH table index", true},
        {"user_version", "unable to set schema version to 8", false},
        {"usergroups", "unable to create user group table", true},
        {"idx_usergroup", "unable to create user group table index", true},
        {"otp_usage", "unable to create OTP usage table", true},
        {"idx_otp_usage", "unable to create OTP usage table index", true},
        {"userbiometrics", "unable to create user biometrics table", true},
        {"idx_userbiometrics", "unable to create user biometrics table index", true},
        {"userinfo", "unable to create user info table", true},
        {"idx_userinfo", "unable to create user info table index", true},
        {"smartcards", "unable to create smartcards table", true},
        {"idx_smartcards", "unable to create smartcards table index", true},
        {"domain_info", "unable to create domain info table", true},
        {"users_alias_mapping", "unable to create users_alias_mapping table", true},
        {"idx_username_inputs", "unable to create users_alias_mapping table index", true},
        {"users_dn", "unable to create users dn table", true},
    };
    // Codes of SQLite failures are 1224 plus the SQLite result, here 23, so 1247. The same sum
    // gives 1225 for result 1 further down.
    constexpr int kRefused = 1224 + 23;  // SQLITE_AUTH
    for (const Step& step : steps) {
        SCOPED_TRACE(step.object);
        std::filesystem::remove(dataFile());
        {
            // The refusal lasts as long as this object, so it has to be gone before the repairing
            // open.
            qvtest::SqliteAuthorizer authorizer;
            authorizer.refuse(step.object);
            if (step.tableException)
                qvtest::expectThrows<DataStoreTableException>(
                    [] { DataStore store; },
                    std::string("DataStoreTableException: ") + step.message, kRefused);
            else
                qvtest::expectThrows<DataStoreException>(
                    [] { DataStore store; }, std::string("DataStoreException: ") + step.message,
                    kRefused);
        }
        // Must come before rawFile(), which would create a missing file and hide its absence. The
        // next open therefore meets an existing blank file, not a new one.
        ASSERT_TRUE(std::filesystem::exists(dataFile()));
        auto file = rawFile();
        expectBlankFile(*file);

        DataStore repaired;
        expectCompleteSchema(*file);
    }
}

TEST_F(DataStoreFile, WriteAheadLogSwitchFailingAfterTheCommitKeepsTheSchema)
{
    {
        // The switch comes after the commit, so refusing it cannot undo the tables, although the
        // constructor still throws.
        qvtest::SqliteAuthorizer authorizer;
        authorizer.refuse("journal_mode");
        qvtest::expectThrows<DataStoreException>(
            [] { DataStore store; },
            "DataStoreException: Unable to execute the pragma journal mode WAL query", 1247);
    }
    // The file is complete at version 8 and is used as it is from now on.
    qvtest::StatementTrace trace;
    DataStore opened;
    EXPECT_EQ(schemaStatements(trace), std::vector<std::string>{});
    auto file = rawFile();
    EXPECT_EQ(file->text("PRAGMA user_version;"), "8");
    EXPECT_EQ(file->text(kTableNames), kTablesInOrder);
    // The second open does not try the switch again, which is why the shared check for a complete
    // schema, expecting wal, cannot be used.
    EXPECT_EQ(file->text("PRAGMA journal_mode;"), "delete");
}

TEST_F(DataStoreFile, BlankFileOfAnotherProgramGetsTheSchema)
{
    rawFile();  // keyed, but nothing written
    ASSERT_TRUE(std::filesystem::exists(dataFile()));
    DataStore store;
    expectCompleteSchema();
}

// Files that are not blank are used as they are, whatever their version: nothing is added, and
// operations on the missing tables fail.
TEST_F(DataStoreFile, FilesOfOtherVersionsAreLeftAsTheyAre)
{
    // Either sign is enough to count as not blank: a version without objects, or an object at
    // version 0. Even version 7, just before the current one, brings no upgrade.
    const struct {
        const char* setup;
        const char* version;
        const char* objects;
    } files[] = {
        {"PRAGMA user_version = 1;", "1", "0"},
        {"PRAGMA user_version = 7;", "7", "0"},
        {"PRAGMA user_version = 9;", "9", "0"},
        {"CREATE TABLE other (x);", "0", "1"},
        {"CREATE TABLE other (x); PRAGMA user_version = 5;", "5", "1"},
    };
    for (const auto& setup : files) {
        SCOPED_TRACE(setup.setup);
        std::filesystem::remove(dataFile());
        ASSERT_EQ(rawFile()->exec(setup.setup), 0);
        {
            qvtest::StatementTrace trace;
            DataStore store;
            EXPECT_EQ(schemaStatements(trace), std::vector<std::string>{});
            EXPECT_FALSE(trace.mentions("BEGIN"));
            // The open itself succeeds; the missing table shows up when a query is prepared. 1225
            // is 1224 plus SQLite's general error 1.
            qvtest::expectThrows<DataStoreTableException>(
                [&] { nc::CapabilitiesTable(store, "u").GetCapabilitiesList(""); },
                "DataStoreTableException: unable to prepare statement", 1225);
        }
        auto file = rawFile();
        EXPECT_EQ(file->text("PRAGMA user_version;"), setup.version);
        EXPECT_EQ(file->text(kObjectCount), setup.objects);
        EXPECT_EQ(file->text("PRAGMA journal_mode;"), "delete");
    }
}

// Another connection creates the schema between this open's first look at the blank file and
// its transaction: the second look, under the write lock, finds the schema and adds nothing.
TEST_F(DataStoreFile, SchemaMadeMeanwhileByAnotherConnectionIsNotMadeAgain)
{
    auto creator = rawFile();
    qvtest::SqliteAuthorizer authorizer;
    // Runs after the first look has found a blank file and before the lock is taken. The
    // statements commit on their own, so the creator holds no lock when the store begins.
    authorizer.beforeNextBegin(
        [&] { ASSERT_EQ(creator->exec(kSchemaStatements[0] + " PRAGMA user_version = 8;"), 0); });
    qvtest::StatementTrace trace;
    DataStore store;
    // Shows that the open did reach its transaction, so the second look was what stopped the
    // creation.
    EXPECT_EQ(trace.count("BEGIN IMMEDIATE TRANSACTION;"), 1u);
    EXPECT_EQ(schemaStatements(trace), std::vector<std::string>{});
    // The creator made one table out of ten, so a table added by the store would show here.
    EXPECT_EQ(creator->text(kTableNames), "capabilities");
    EXPECT_EQ(creator->text("PRAGMA journal_mode;"), "delete");
}

TEST_F(DataStoreFile, OpenFailures)
{
    {
        DataStore created;
    }
    // Taken after the store is closed: SQLite then moves the log into the database file, so the
    // bytes are settled.
    const std::string before = fileBytes(dataFile());

    // A file keyed for another machine is refused and kept.
    qvsim::setRegistryString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                             "11111111-2222-3333-4444-555555555555");
    // The changed MachineGuid yields another key, and SQLite then reports result 26, not a
    // database: 1224 + 26 = 1250.
    qvtest::expectThrows<DataStoreException>(
        [] { DataStore store; },
        "DataStoreException: Unable to open the db file '" + dataFile() + "'", 1250);
    EXPECT_EQ(fileBytes(dataFile()), before);

    // Without a master key no file is touched.
    qvsim::deleteRegistryValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    // With the file gone, its absence at the end shows that the open failed before creating one.
    std::filesystem::remove(dataFile());
    // The code of the first failure, 4098, survives in the message, while the exception itself
    // carries 1134.
    qvtest::expectThrows<nc::WrappedException>(
        [] { DataStore store; },
        "Original error code: 4098: Unable to calculate or get the master key", 1134);
    EXPECT_FALSE(std::filesystem::exists(dataFile()));
}

TEST_F(DataStoreFile, CreationWaitingTooLongForTheWriteLockFailsAndLeavesTheFileBlank)
{
    auto other = rawFile();
    // IMMEDIATE takes the write lock at once but still lets others read, so the store gets through
    // its first look and fails at its own BEGIN.
    ASSERT_EQ(other->exec("BEGIN IMMEDIATE;"), 0);
    qvtest::expectThrows<DataStoreException>(
        [] { DataStore store; }, "DataStoreException: unable to begin transaction", 1137);
    // Nothing was written under this lock, so the file must still be blank after it is released.
    ASSERT_EQ(other->exec("COMMIT;"), 0);
    expectBlankFile();
}

}  // namespace
