/*
 * Opens the keyed SQLite file and gives a new or blank one its schema before the constructor
 * returns. The constructor settles path and key first, then opens the file and hands over to
 * CreateSchema, which repeats the blank test inside its transaction. The table classes create
 * their own objects through this store's connection, so that one transaction covers them all. A
 * non-zero result given to checkError becomes an exception, which also ends construction.
 */
#include "storage/data_store.h"

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/paths.h"
#include "runtime/scope_trace.h"
#include "storage/capabilities_table.h"
#include "storage/domain_info_table.h"
#include "storage/master_key.h"
#include "storage/oath_table.h"
#include "storage/otp_usage_table.h"
#include "storage/smart_cards_table.h"
#include "storage/transaction.h"
#include "storage/user_biometrics_table.h"
#include "storage/user_dn_table.h"
#include "storage/user_groups_table.h"
#include "storage/user_info_table.h"
#include "storage/users_alias_mapping.h"

namespace nc {
namespace {

constexpr const char* kFileName = ".qvdata";
constexpr const char* kJournalMode = "PRAGMA journal_mode=WAL;";
constexpr const char* kCountSchemaObjects = "SELECT count(*) FROM sqlite_master;";

}  // namespace

DataStore::DataStore() : database_(std::make_shared<SqliteDatabase>())
{
    QV_TRACE(logging::DEBUG);
    const std::string path = path::ensureApplicationDataPath(kFileName);
    const std::string key = getMasterKey();
    // Has to be asked before Open, which creates a missing file and would make the answer true
    // every time.
    const bool existed = path::fileExists(path);
    checkError(
        database_->Open(path, SqliteDatabase::OPEN_READWRITE | SqliteDatabase::OPEN_CREATE, key),
        "Unable to open the db file '" + path + "'");
    if (!existed || isBlank()) CreateSchema();
}

void DataStore::checkError(int code, const std::string& message)
{
    if (code != 0) throw DataStoreException(code, message);
}

bool DataStore::isBlank()
{
    long long version = 0;
    checkError(database_->getUserVersion(&version), "Unable to get db version");
    // A non-zero version settles the matter without a query. The count below keeps a file that has
    // tables but version 0 from being taken for blank.
    if (version != 0) return false;
    SqliteStatement statement;
    checkError(statement.prepare(*database_, kCountSchemaObjects), "unable to prepare statement");
    // `done` is not looked at afterwards, because count(*) without grouping yields exactly one row
    // even when the schema is empty.
    bool done = false;
    checkError(statement.step(&done), "unable to execute statement");
    long long objects = 0;
    checkError(statement.getColumn(0, &objects), "unable to get value");
    return objects == 0;
}

void DataStore::CreateSchema()
{
    QV_TRACE(logging::TRACE);
    if (database_ == nullptr) throw DataStoreException(err::QV_EINVAL, "invalid null db");
    long long version = 0;
    checkError(database_->getUserVersion(&version), "Unable to get db version");
    // Spares an up-to-date file the write lock. A file at version 3 gets past this line, but
    // isBlank then refuses it inside the transaction, so its tables and version stay as they are.
    if (version >= SCHEMA_VERSION) return;

    bool created = false;
    runInTransaction<DataStoreException>(*database_, "", err::QV_EFAIL, [&] {
        // Another connection may have created the schema while this one waited for the write lock.
        if (!isBlank()) return;
        // Each table object is built for its one call, with an empty key.
        CapabilitiesTable(*this, "").createSchema();
        OATHTable(*this, "").createSchema();
        checkError(database_->setUserVersion(SCHEMA_VERSION),
                   "unable to set schema version to " + std::to_string(SCHEMA_VERSION));
        UserGroupsTable(*this, nullptr).createSchema();
        OTPUsageTable(*this, "").createSchema();
        UserBiometricsTable(*this, "").createSchema();
        UserInfoTable(*this).createSchema();
        SmartCardsTable(*this, "").createSchema();
        DomainInfoTable(*this).createSchema();
        UsersAliasMapping(*this).createSchema();
        UserDNTable(*this, nullptr).createSchema();
        created = true;
    });
    // SQLite cannot switch to write-ahead logging inside a transaction, so this waits for the
    // commit. The mode is stored in the file, which is why only the connection that created the
    // schema sets it.
    if (created)
        checkError(database_->exec(kJournalMode),
                   "Unable to execute the pragma journal mode WAL query");
}

}  // namespace nc
