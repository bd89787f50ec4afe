// The key-value databases on real encrypted files in the simulated machine's program-data folder:
// schema creation, typed reads and writes, owners and keys, and the configuration database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim/identity.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "runtime/exceptions.h"
#include "storage/config_database.h"
#include "storage/key_component.h"
#include "storage/master_key.h"
#include "storage/preferences.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/storage/raw_connection.h"
#include "tests/storage/statement_trace.h"
#include "tests/support/raised.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

using nc::ConfigurationDB;
using nc::KeyValueDB;
using nc::Preferences;

// Both texts are compared character for character, so the module's schema statement and this one
// must change together. The owner column compares without case and the key column with it: ('Key',
// 'Alice') and ('Key', 'ALICE') are one row, ('key', 'Alice') is another.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS KeyValueTable (key TEXT NOT NULL, owner TEXT NOT NULL COLLATE "
    "NOCASE, val BLOB, PRIMARY KEY(key, owner));";
// SQLite keeps the statement in sqlite_master in its own form, without IF NOT EXISTS and the final
// semicolon, so the text read back differs from the text executed.
constexpr const char* kStoredSchema =
    "CREATE TABLE KeyValueTable (key TEXT NOT NULL, owner TEXT NOT NULL COLLATE NOCASE, val BLOB, "
    "PRIMARY KEY(key, owner))";

// Takes the file as raw bytes for before-and-after comparisons; binary mode keeps line-end
// translation out of them. A file that cannot be opened gives an empty string.
std::string fileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

// Tests write through the classes under test and check through a separate raw connection, so an
// error shared by the module's own reads and writes still shows.
class KeyValueFiles : public qvtest::SimulatedMachineTest {
protected:
    // A connection of the installer's to a file of the program-data folder, keyed like the module.
    std::unique_ptr<qvtest::RawConnection> installer(const char* name)
    {
        // A test may call this before any database was constructed, so the folder is made here; an
        // existing folder is no error.
        std::filesystem::create_directories(appFolder());
        // The key is computed at each call from the machine's present state. After a test changes
        // the machine GUID, this connection would no longer fit a file made earlier.
        return std::make_unique<qvtest::RawConnection>(appFile(name),
                                                       qvtest::keyedSetup(nc::getMasterKey()));
    }
    bool exists(const char* name) { return std::filesystem::exists(appFile(name)); }
};

TEST_F(KeyValueFiles, FirstConstructionCreatesTheSchemaAndLaterOnesLeaveIt)
{
    {
        // The trace must exist before the construction to see its statements. The inner block
        // closes both before the file is inspected and before the second trace starts.
        qvtest::StatementTrace trace;
        Preferences created;
        EXPECT_EQ(trace.count(kCreateTable), 1u);
        EXPECT_EQ(trace.count("PRAGMA user_version = 3"), 1u);
        EXPECT_EQ(trace.count("PRAGMA journal_mode=WAL;"), 1u);
        EXPECT_EQ(trace.count("BEGIN IMMEDIATE TRANSACTION;"), 1u);
        EXPECT_EQ(trace.count("COMMIT TRANSACTION;"), 1u);
    }
    auto file = installer(".qvpref");
    EXPECT_EQ(file->text("PRAGMA user_version;"), "3");
    // Write-ahead logging is recorded in the database file itself, so a new connection reports it
    // without having set it.
    EXPECT_EQ(file->text("PRAGMA journal_mode;"), "wal");
    // The table definitions are joined into one string, so an additional table would also fail the
    // comparison. The index behind the primary key has type 'index' and stays out.
    EXPECT_EQ(file->text("SELECT group_concat(sql, '|') FROM sqlite_master WHERE type = 'table';"),
              kStoredSchema);
    EXPECT_EQ(file->text("SELECT count(*) FROM KeyValueTable;"), "0");

    qvtest::StatementTrace trace;
    Preferences opened("someone");
    // An existing file with the right schema needs neither a table nor a transaction, so opening
    // it must not compete for the write lock.
    for (const auto& statement : trace.statements()) {
        EXPECT_EQ(statement.find("CREATE"), std::string::npos) << statement;
        EXPECT_EQ(statement.find("BEGIN"), std::string::npos) << statement;
    }
}

TEST_F(KeyValueFiles, EmptyAndMissingKeysRaiseKeyValueDBExceptionOnEveryClass)
{
    // Without this file the OPEN_EXISTING construction below would fail with 1238 before any key
    // is looked at.
    ConfigurationDB(0).set_logging_level(3);  // the installer's way of making the file
    // The checks go through the base class, so both derived classes must raise the same
    // KeyValueDBException for key errors rather than an exception type of their own.
    std::vector<std::unique_ptr<KeyValueDB>> databases;
    databases.push_back(std::make_unique<Preferences>("u"));
    databases.push_back(std::make_unique<ConfigurationDB>(ConfigurationDB::OPEN_EXISTING));

    for (const auto& db : databases) {
        // Each result type is a separate instantiation of get, so each one is tried. The lambdas
        // hold db by reference and are called within the same pass of the loop.
        const std::vector<std::function<void()>> emptyKeyReads = {
            [&] { db->get<int>(""); }, [&] { db->get<long long>(""); },
            [&] { db->get<std::string>(""); }};
        for (const auto& read : emptyKeyReads) {
            const auto e = qvtest::raised<nc::KeyValueDBException>(read);
            EXPECT_EQ(e.getCode(), 1046);
            EXPECT_STREQ(e.what(), "KeyValueDBException: empty key string parameter");
        }
        // A key that is well formed but has no row gives 1135, apart from 1046 for the empty key,
        // and the message names the key.
        const auto e = qvtest::raised<nc::KeyValueDBException>([&] { db->get<std::string>("k"); });
        EXPECT_EQ(e.getCode(), 1135);
        EXPECT_STREQ(e.what(), "KeyValueDBException: the key 'k' do not exists");
        EXPECT_FALSE(db->exists("k"));
        db->remove("k");  // no row: no error
    }
}

TEST_F(KeyValueFiles, ValuesKeepTheirStorageClassAndReadBack)
{
    Preferences prefs("u");
    prefs.set<int>("int", -42);
    // 1 << 40 is 1099511627776, beyond 32 bits, so a value narrowed to int on the way in or out
    // would not read back.
    prefs.set<long long>("long", 1LL << 40);
    prefs.set<bool>("true", true);
    prefs.set<bool>("false", false);
    prefs.set<double>("double", 2.5);
    // The two escaped bytes are one non-ASCII character in UTF-8; they must come back unchanged.
    prefs.set<std::string>("text", std::string("t\xC3\xA9xt"));
    EXPECT_EQ(prefs.get<int>("int"), -42);
    EXPECT_EQ(prefs.get<long long>("long"), 1LL << 40);
    EXPECT_EQ(prefs.get<int>("true"), 1);
    EXPECT_EQ(prefs.get<int>("false"), 0);
    // Reads convert from the stored class to the requested type: the real 2.5 is cut to 2 as an
    // int and becomes "2.5" as text.
    EXPECT_EQ(prefs.get<int>("double"), 2);
    EXPECT_EQ(prefs.get<std::string>("double"), "2.5");
    EXPECT_EQ(prefs.get<std::string>("text"), "t\xC3\xA9xt");
    EXPECT_EQ(prefs.get<std::string>("int"), "-42");

    // The getters convert, so they cannot show how a value was stored. The raw connection asks
    // typeof instead; the BLOB column applies no conversion of its own, and bool values appear as
    // integers.
    auto file = installer(".qvpref");
    EXPECT_EQ(file->text("SELECT group_concat(key || ':' || typeof(val), ' ') FROM "
                         "(SELECT key, val FROM KeyValueTable ORDER BY key);"),
              "double:real false:integer int:integer long:integer text:text true:integer");
}

TEST_F(KeyValueFiles, RowsAreKeyedByExactKeyAndCaselessOwner)
{
    Preferences alice("Alice");
    alice.set<std::string>("Key", "first");
    // A second write to the same key and owner replaces the row. The count of 1 further down shows
    // that no second row was added.
    alice.set<std::string>("Key", "second");
    alice.set<int>("", 5);  // an empty key is written like any other

    Preferences upper("ALICE");
    EXPECT_EQ(upper.get<std::string>("Key"), "second");
    EXPECT_TRUE(upper.exists("Key"));
    EXPECT_FALSE(upper.exists("key"));
    EXPECT_EQ(qvtest::raised<nc::KeyValueDBException>([&] { upper.get<std::string>("key"); }).getCode(), 1135);
    // The empty key can be written and found by exists, although get refuses it with 1046.
    EXPECT_TRUE(upper.exists(""));

    Preferences bob("bob");
    EXPECT_FALSE(bob.exists("Key"));
    // Without an owner argument the object works on rows of its own and does not see those of
    // named owners.
    Preferences machine;
    EXPECT_FALSE(machine.exists("Key"));

    auto file = installer(".qvpref");
    EXPECT_EQ(file->text("SELECT count(*) FROM KeyValueTable WHERE key = 'Key';"), "1");

    // Removal follows the same caseless owner match: the row written as "Alice" goes when "ALICE"
    // removes it.
    upper.remove("Key");
    EXPECT_FALSE(alice.exists("Key"));
}

TEST_F(KeyValueFiles, BlankPreferencesFileGetsItsSchemaOtherFilesStayAsTheyAre)
{
    {
        // A creation that stopped half-way: keyed, but version 0 and no table.
        auto blank = installer(".qvpref");
        // Reading the version makes the connection use its key on the file without creating
        // anything in it.
        ASSERT_EQ(blank->exec("PRAGMA user_version;"), 0);
    }
    // If the file were absent here, the next block would test an ordinary first creation and not
    // the completion of a blank file.
    ASSERT_TRUE(exists(".qvpref"));
    {
        Preferences repaired("u");
        repaired.set<int>("k", 1);
        EXPECT_EQ(repaired.get<int>("k"), 1);
    }
    {
        auto file = installer(".qvpref");
        EXPECT_EQ(file->text("PRAGMA user_version;"), "3");
        EXPECT_EQ(file->text("PRAGMA journal_mode;"), "wal");
    }

    // Files of another version, or with tables of their own, are not touched.
    const struct {
        // The second case has version 0 just like a blank file, but it holds a table. The version
        // alone therefore does not decide whether the schema is made.
        const char* setup;
        const char* version;
    } others[] = {
        {"CREATE TABLE other (x); PRAGMA user_version = 1;", "1"},
        {"CREATE TABLE other (x);", "0"},
    };
    for (const auto& other : others) {
        // Each case starts from a new file. The connections of the previous pass are closed by
        // then, since they end with their statement or with the loop body.
        std::filesystem::remove(appFile(".qvpref"));
        ASSERT_EQ(installer(".qvpref")->exec(other.setup), 0);
        // With no KeyValueTable in the file the statement cannot be prepared, and the failure
        // carries the exception type of the class used, here PreferencesException.
        const auto e = qvtest::raised<nc::PreferencesException>([] { Preferences("u").get<int>("k"); });
        EXPECT_EQ(e.getCode(), 1225);
        EXPECT_STREQ(e.what(), "PreferencesException: unable to prepare statement");
        auto file = installer(".qvpref");
        EXPECT_EQ(file->text("PRAGMA user_version;"), other.version);
        EXPECT_EQ(file->text("SELECT group_concat(name) FROM sqlite_master;"), "other");
        // "delete" is SQLite's default journal mode, so this shows that the file was not switched
        // to write-ahead logging either.
        EXPECT_EQ(file->text("PRAGMA journal_mode;"), "delete");
    }
}

TEST_F(KeyValueFiles, SchemaMadeByAnotherConnectionMeanwhileIsNotMadeAgain)
{
    // A blank file whose creator holds the write lock.
    auto creator = installer(".qvpref");
    // BEGIN IMMEDIATE takes the write lock but still lets others read, so the construction below
    // can look at the file and find it blank.
    ASSERT_EQ(creator->exec("SELECT count(*) FROM sqlite_master; BEGIN IMMEDIATE;"), 0);

    // The construction finds the file blank; just before its schema transaction begins, the
    // creator finishes the schema its own way (without write-ahead logging) and lets go.
    qvtest::StatementTrace trace;
    // The hook runs on the brink of the module's own transaction, after its first look at the
    // file. The COMMIT inside it frees the lock that this transaction needs.
    trace.beforeStatement("BEGIN IMMEDIATE TRANSACTION;", [&] {
        ASSERT_EQ(creator->exec("CREATE TABLE KeyValueTable (key TEXT NOT NULL, owner TEXT NOT "
                                "NULL COLLATE NOCASE, val BLOB, PRIMARY KEY(key, owner));"
                                "PRAGMA user_version = 3; COMMIT;"),
                  0);
    });
    Preferences("u").set<int>("k", 1);

    // The construction (traced; the creator is not) looked again and made nothing of the schema.
    EXPECT_EQ(trace.count("BEGIN IMMEDIATE TRANSACTION;"), 1u);
    EXPECT_FALSE(trace.mentions("CREATE TABLE"));
    EXPECT_FALSE(trace.mentions("user_version ="));
    EXPECT_FALSE(trace.mentions("journal_mode"));
    auto reader = installer(".qvpref");
    // The creator left the default journal mode, and the construction that came second must not
    // change it.
    EXPECT_EQ(reader->text("PRAGMA journal_mode;"), "delete");
    EXPECT_EQ(reader->text("SELECT val FROM KeyValueTable WHERE key = 'k';"), "1");
}

TEST_F(KeyValueFiles, FileKeyedForAnotherMachineIsRefusedAndKept)
{
    Preferences("u").set<int>("k", 1);
    // The temporary above is already destroyed. Closing the last connection brings the write-ahead
    // log into the main file, so these bytes include the row.
    const std::string before = fileBytes(appFile(".qvpref"));

    // The machine GUID is part of the master key, so from here on the module derives a key that
    // does not fit the file.
    qvsim::setRegistryString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                             "11111111-2222-3333-4444-555555555555");
    // The refusal comes from the constructor itself, before any read or write. The unchanged bytes
    // below show that the file was not replaced by a new one.
    const auto e = qvtest::raised<nc::PreferencesException>([] { Preferences p("u"); });
    EXPECT_EQ(e.getCode(), 1250);
    EXPECT_EQ(std::string(e.what()),
              "PreferencesException: Unable to open the db file '" + appFile(".qvpref") + "'");
    EXPECT_EQ(fileBytes(appFile(".qvpref")), before);
}

TEST_F(KeyValueFiles, NoMasterKeyNoFile)
{
    qvsim::deleteRegistryValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    // The three ways to construct: preferences, a configuration database that may create its file,
    // and one that must find it.
    const std::vector<std::function<void()>> constructions = {
        [] { Preferences p; }, [] { ConfigurationDB c(0); },
        [] { ConfigurationDB c(ConfigurationDB::OPEN_EXISTING); }};
    for (const auto& construct : constructions) {
        // The last construction has no file to open either, yet reports the key error and not
        // 1238, so the key is obtained before the file is looked for.
        const auto e = qvtest::raised<nc::WrappedException>(construct);
        EXPECT_STREQ(e.what(), "Original error code: 4098: Unable to calculate or get the master key");
    }
    EXPECT_FALSE(exists(".qvpref"));
    EXPECT_FALSE(exists(".qvconf"));
}

TEST_F(KeyValueFiles, MachineGuidOfAnotherTypeOpensNoDatabase)
{
    // A file of this machine, then the same GUID text stored as REG_EXPAND_SZ: no key can be
    // made, so no file is created with a key that other machines share, and the existing one is
    // neither opened nor changed.
    Preferences("u").set<int>("k", 1);
    const std::string before = fileBytes(appFile(".qvpref"));
    qvsim::setRegistryExpandString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                                   qvsim::DEFAULT_MACHINE_GUID);
    const std::vector<std::function<void()>> constructions = {
        [] { Preferences p("u"); }, [] { ConfigurationDB c(0); },
        [] { ConfigurationDB c(ConfigurationDB::OPEN_EXISTING); }};
    for (const auto& construct : constructions) {
        const auto e = qvtest::raised<nc::WrappedException>(construct);
        // 4109 stands for a value of the wrong type, while a missing value gives 4098 in the test
        // above.
        EXPECT_STREQ(e.what(),
                     "Original error code: 4109: Unable to calculate or get the master key");
    }
    EXPECT_EQ(fileBytes(appFile(".qvpref")), before);
    EXPECT_FALSE(exists(".qvconf"));
}

TEST_F(KeyValueFiles, NeitherTheKeyNorItsComponentIsLogged)
{
    nc::logging::exchangeLevel(nc::logging::XTRCE);
    const std::string component = "0123abcd-4567-89ef-0123-456789abcdef";
    // The component has to be set before the first database is made, because it goes into the key
    // that encrypts the files.
    qvsim::setRegistryString(nc::PRODUCT_REGISTRY_KEY, nc::KEY_COMPONENT_VALUE, component);
    qvtest::StderrCapture log;
    {
        Preferences("u").set<int>("k", 1);
        ConfigurationDB(0).set_logging_level(4);
        nc::getLoggingLevel();
    }
    // The key is fetched while the capture is still running, so this call's own output is searched
    // as well.
    const std::string key = nc::getMasterKey();
    // Proves that trace output was on. With an empty log the two searches after it would succeed
    // without showing anything.
    EXPECT_NE(log.text().find("> nc::SqliteDatabase::Impl::Open("), std::string::npos);
    EXPECT_EQ(log.text().find(key), std::string::npos);
    EXPECT_EQ(log.text().find(component), std::string::npos);
}

using ConfigurationDatabase = KeyValueFiles;

TEST_F(ConfigurationDatabase, MissingFileIsNeverCreated)
{
    // Reading and writing through the free functions are both included: setLoggingLevel stores a
    // value but must not create the file for it.
    const std::vector<std::function<void()>> uses = {
        [] { ConfigurationDB c(ConfigurationDB::OPEN_EXISTING); }, [] { nc::getLoggingLevel(); },
        [] { nc::setLoggingLevel(4); }, [] { nc::getConfigurationFromPersistentStorage(); }};
    for (const auto& use : uses) {
        const auto e = qvtest::raised<nc::ConfigurationDBException>(use);
        EXPECT_EQ(e.getCode(), 1238);
        EXPECT_EQ(std::string(e.what()), "ConfigurationDBException: Unable to open the db file '" +
                                             appFile(".qvconf") + "'");
        // Checked after each use, so a file left by one of them cannot hide behind the next.
        EXPECT_FALSE(exists(".qvconf"));
    }
}

TEST_F(ConfigurationDatabase, LoggingLevelIsReadAndWrittenMachineWide)
{
    // Creates the file with a document but no logging level. Reading the level then raises 1135
    // instead of giving a default.
    ConfigurationDB(0).set<std::string>("configuration", "{}");
    EXPECT_EQ(qvtest::raised<nc::KeyValueDBException>([] { nc::getLoggingLevel(); }).getCode(), 1135);
    nc::setLoggingLevel(6);
    EXPECT_EQ(nc::getLoggingLevel(), 6);
    nc::setLoggingLevel(9);  // stored as it comes
    EXPECT_EQ(ConfigurationDB(ConfigurationDB::OPEN_EXISTING).get_logging_level(), 9);

    auto file = installer(".qvconf");
    // The level is stored under the empty owner, which makes it one value for the machine and not
    // one per user.
    EXPECT_EQ(file->text("SELECT val FROM KeyValueTable WHERE key = 'loggingLevel' AND owner = '';"),
              "9");
    EXPECT_EQ(file->text("SELECT val FROM KeyValueTable WHERE key = 'configuration';"), "{}");
}

TEST_F(ConfigurationDatabase, RecordComesFromTheDocumentOfAnInstallerMadeFile)
{
    qvtest::json document = qvtest::minimalDocument();
    document["access_level"] = 2;
    document["request_timeout"] = 45;
    document["user_bypass"] = {"svc-backup"};
    // The text holds a multi-byte character, so the record also shows that UTF-8 passes unchanged
    // through SQL, storage and parsing.
    document["custom_error_message"] = "Zugang verweigert – bitte die IT anrufen";
    const std::string text = document.dump(2);
    ASSERT_EQ(text.find('\''), std::string::npos);  // goes into the SQL below as a literal
    {
        auto file = installer(".qvconf");
        // The file is built with raw SQL alone, so the module has to accept one it did not write,
        // provided that the version, table and empty owner are as it expects.
        ASSERT_EQ(file->exec(std::string(kCreateTable) + "PRAGMA user_version = 3;" +
                             "INSERT INTO KeyValueTable VALUES('configuration', '', '" + text +
                             "');"),
                  0);
    }

    const nc::Configuration record = nc::getConfigurationFromPersistentStorage();
    // The expected record is read directly from the document, so a difference points to storage.
    // The single values below guard against an error that both readings share.
    qvtest::expectSameRecord(record, qvtest::readDocument(document));
    EXPECT_EQ(record.access_level, 2);
    EXPECT_EQ(record.request_timeout, 45);
    EXPECT_EQ(record.user_bypass, std::vector<std::string>{"svc-backup"});
    EXPECT_EQ(record.custom_error_message, "Zugang verweigert – bitte die IT anrufen");
    EXPECT_EQ(record.apis.at(0).secret, "0a1b2c3d");
    // The member get and the free function must give the same record from the same file.
    qvtest::expectSameRecord(ConfigurationDB(ConfigurationDB::OPEN_EXISTING).get(), record);
}

TEST_F(ConfigurationDatabase, MissingDocumentAndTheReadersRefusalsPassUnchanged)
{
    // Leaves a file with a level but no configuration row, so the read fails on the missing key
    // and not on a missing file.
    ConfigurationDB(0).set_logging_level(4);
    const auto missing = qvtest::raised<nc::KeyValueDBException>(
        [] { nc::getConfigurationFromPersistentStorage(); });
    EXPECT_EQ(missing.getCode(), 1135);
    EXPECT_STREQ(missing.what(), "KeyValueDBException: the key 'configuration' do not exists");

    // Each call overwrites the same row through a connection of its own, which is closed before
    // the document is read back.
    const auto store = [](const qvtest::json& document) {
        ConfigurationDB(ConfigurationDB::OPEN_EXISTING)
            .set<std::string>("configuration", document.dump());
    };
    store(qvtest::json::array());
    const auto json = qvtest::raised<nc::JsonException>(
        [] { nc::getConfigurationFromPersistentStorage(); });
    EXPECT_EQ(json.getCode(), 1175);
    EXPECT_STREQ(json.what(), "JSON Validation: Expecting an object as root on configuration");

    qvtest::json document = qvtest::minimalDocument();
    // 13 is the first value above the accepted range of 0 to 12.
    document["conf_version"] = 13;
    store(document);
    const auto version =
        qvtest::raised<nc::Exception>([] { nc::getConfigurationFromPersistentStorage(); });
    EXPECT_EQ(version.getCode(), 1024);
    EXPECT_STREQ(version.what(), "jsonDeserializeConfiguration: Invalid conf_version attribute "
                                 "'13'. Value must be a number between 0 and 12");

    // Starts again from a valid document; the conf_version of 13 would otherwise be refused before
    // access_level is reached.
    document = qvtest::minimalDocument();
    document["access_level"] = "high";
    store(document);
    // The standard library's exception comes through as it is, neither wrapped nor given a code.
    EXPECT_STREQ(qvtest::raised<std::invalid_argument>([] {
                     nc::getConfigurationFromPersistentStorage();
                 }).what(),
                 "invalid stoi argument");
}

TEST_F(ConfigurationDatabase, FileWithoutTableIsNotRepaired)
{
    // Makes a blank configuration file. Preferences would complete such a file, whereas this route
    // opens existing files only and leaves it without a table.
    ASSERT_EQ(installer(".qvconf")->exec("PRAGMA user_version;"), 0);
    const auto e = qvtest::raised<nc::ConfigurationDBException>([] { nc::getLoggingLevel(); });
    EXPECT_EQ(e.getCode(), 1225);
    EXPECT_STREQ(e.what(), "ConfigurationDBException: unable to prepare statement");
    EXPECT_EQ(installer(".qvconf")->text("SELECT count(*) FROM sqlite_master;"), "0");
}

}  // namespace
