/*
 * Stores typed values in one SQLite table, each row found by a key and the owner this object was
 * built with. Reads, writes, existence checks and removals share prepareKeyed, which binds those
 * two; the typed get and set specializations forward to the read and write templates. A nonzero
 * result code becomes a KeyValueDBException in checkError. The database must be opened first, and
 * on a new file CreateSchema must run before any keyed access, since the statements need the
 * table.
 */
#include "storage/key_value_db.h"

#include <utility>

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/scope_trace.h"
#include "storage/transaction.h"

namespace nc {
namespace {

constexpr long long kSchemaVersion = 3;

// Owners that differ only in ASCII case share a row, while keys are compared exactly. The
// statements below take both rules from the columns.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS KeyValueTable (key TEXT NOT NULL, owner TEXT NOT NULL COLLATE "
    "NOCASE, val BLOB, PRIMARY KEY(key, owner));";
constexpr const char* kSelect =
    "SELECT key, owner, val FROM KeyValueTable WHERE key=? and owner=?;";
// REPLACE makes a second write under the same key and owner overwrite the first; a plain INSERT
// would fail on the primary key.
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO KeyValueTable (key, owner, val) VALUES(?, ?, ?);";
constexpr const char* kDelete = "DELETE FROM KeyValueTable WHERE key=? and owner=?;";
constexpr const char* kJournalMode = "PRAGMA journal_mode=WAL;";
constexpr const char* kCountTables = "SELECT count(*) FROM sqlite_master;";

// SQLite counts parameters from 1 and result columns from 0, so val, third in both lists, is 3
// here and 2 below. Reordering the columns in kSelect or kInsert means changing these.
constexpr int kValueParameter = 3;
constexpr int kValueColumn = 2;

int bindValue(SqliteStatement& statement, int value)
{
    return statement.bind(kValueParameter, value);
}
int bindValue(SqliteStatement& statement, long long value)
{
    return statement.bind(kValueParameter, value);
}
// Kept as the integer 0 or 1, so a stored flag can be read back with get<int>.
int bindValue(SqliteStatement& statement, bool value)
{
    return statement.bind(kValueParameter, value ? 1 : 0);
}
int bindValue(SqliteStatement& statement, double value)
{
    return statement.bind(kValueParameter, value);
}
int bindValue(SqliteStatement& statement, const std::string& value)
{
    return statement.bind(kValueParameter, value);
}

}  // namespace

KeyValueDB::KeyValueDB(std::string owner) : owner_(std::move(owner)) {}

KeyValueDB::~KeyValueDB() = default;

void KeyValueDB::checkError(int code, const std::string& message)
{
    if (code != 0) throw KeyValueDBException(code, message);
}

void KeyValueDB::openFile(const std::string& path, int flags, const std::string& key)
{
    checkError(database_.Open(path, flags, key), "Unable to open the db file '" + path + "'");
}

// Blank means a user version of 0, SQLite's value for a new file, and an empty sqlite_master. The
// second test keeps a file that has tables but never had its version set from passing as new.
bool KeyValueDB::isBlank()
{
    long long version = 0;
    checkError(database_.getUserVersion(&version), "Unable to get db version");
    if (version != 0) return false;
    SqliteStatement statement;
    checkError(statement.prepare(database_, kCountTables), "unable to prepare statement");
    bool done = false;
    // count(*) without grouping yields one row even for an empty table, so `done` needs no check
    // before the column is read.
    checkError(statement.step(&done), "unable to execute statement");
    long long tables = 0;
    checkError(statement.getColumn(0, &tables), "unable to get value");
    return tables == 0;
}

// `sql` must take the key as its first parameter and the owner as its second. kInsert has a third,
// which the caller binds before running the statement.
SqliteStatement KeyValueDB::prepareKeyed(const char* sql, const std::string& key)
{
    SqliteStatement statement;
    checkError(statement.prepare(database_, sql), "unable to prepare statement");
    checkError(statement.bind(1, key), "unable to bind key '" + key + ",");
    checkError(statement.bind(2, owner_), "unable to bind owner " + owner_ + "'");
    return statement;
}

template <typename T>
T KeyValueDB::read(const std::string& key)
{
    if (key.empty()) throw KeyValueDBException(err::QV_EINVAL, "empty key string parameter");
    SqliteStatement statement = prepareKeyed(kSelect, key);
    bool done = false;
    checkError(statement.step(&done), "unable to execute select statement");
    // Finishing on the first step means that no row matched. This has to be settled before the
    // column is read, as there is no row to read from.
    if (done) throw KeyValueDBException(err::QV_ENOTFOUND, "the key '" + key + "' do not exists");
    T value{};
    checkError(statement.getColumn(kValueColumn, &value), "unable to get value");
    return value;
}

template <typename T>
void KeyValueDB::write(const std::string& key, const T& value)
{
    // Binding comes in two parts: key and owner here, then the value through the bindValue
    // overload chosen by T.
    SqliteStatement statement = prepareKeyed(kInsert, key);
    checkError(bindValue(statement, value), "unable to bind value on insert statement");
    checkError(statement.execute(), "unable to execute insert statement");
}

template <>
int KeyValueDB::get<int>(const std::string& key)
{
    return read<int>(key);
}
template <>
long long KeyValueDB::get<long long>(const std::string& key)
{
    return read<long long>(key);
}
template <>
std::string KeyValueDB::get<std::string>(const std::string& key)
{
    return read<std::string>(key);
}

template <>
void KeyValueDB::set<int>(const std::string& key, const int& value)
{
    write(key, value);
}
template <>
void KeyValueDB::set<long long>(const std::string& key, const long long& value)
{
    write(key, value);
}
template <>
void KeyValueDB::set<bool>(const std::string& key, const bool& value)
{
    write(key, value);
}
template <>
void KeyValueDB::set<double>(const std::string& key, const double& value)
{
    write(key, value);
}
template <>
void KeyValueDB::set<std::string>(const std::string& key, const std::string& value)
{
    write(key, value);
}

// Tells a missing key from a present one without the exception that reading it would raise; a row
// whose val is NULL counts as present.
bool KeyValueDB::exists(const std::string& key)
{
    SqliteStatement statement = prepareKeyed(kSelect, key);
    bool done = false;
    checkError(statement.step(&done), "unable to execute statement");
    return !done;
}

// Removing a key that is not stored succeeds: the DELETE matches no row and SQLite reports no
// error.
void KeyValueDB::remove(const std::string& key)
{
    SqliteStatement statement = prepareKeyed(kDelete, key);
    bool done = false;
    checkError(statement.step(&done), "unable to execute statement");
}

void KeyValueDB::CreateSchema()
{
    QV_TRACE(logging::TRACE);
    long long version = 0;
    checkError(database_.getUserVersion(&version), "Unable to get db version");
    // Checked outside the transaction, so opening a file that is already set up takes no write
    // lock. A version above 3 is accepted and left as it is.
    if (version >= kSchemaVersion) return;

    bool created = false;
    // The version read above may be out of date by the time the lock is held, hence the second
    // look inside. A file that is not blank is left unchanged, whatever its version.
    runInTransaction<KeyValueDBException>(database_, "", err::QV_EFAIL, [&] {
        // Another connection may have created the schema before this one got the write lock.
        if (!isBlank()) return;
        checkError(database_.exec(kCreateTable), "unable to create schema to key-value db");
        // Set in the same transaction as the table, so no other connection sees version 3 without
        // the table, and a failure undoes both.
        checkError(database_.setUserVersion(kSchemaVersion),
                   "unable to set schema version to key-value db");
        created = true;
    });
    // SQLite cannot switch to WAL inside a transaction, so this waits for the commit. The mode is
    // recorded in the file, which is why only the connection that created the schema sets it.
    if (created) {
        checkError(database_.exec(kJournalMode),
                   "Unable to execute the pragma journal mode WAL query");
    }
}

}  // namespace nc
