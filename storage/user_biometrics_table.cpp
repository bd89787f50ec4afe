#include "storage/user_biometrics_table.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/caught_exception.h"
#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "storage/transaction.h"

namespace nc {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS userbiometrics (id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT "
    "NULL, biometricinfo BLOB NOT NULL);";
constexpr const char* kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_userbiometrics ON userbiometrics (sid);";

constexpr const char* kSelect = "SELECT biometricinfo FROM userbiometrics WHERE sid=?;";
constexpr const char* kInsert = "INSERT INTO userbiometrics (sid, biometricinfo) VALUES(?, ?);";
constexpr const char* kDelete = "DELETE FROM userbiometrics WHERE sid=?;";
// The row it deletes comes back, so that the caller learns whether the value was still there.
constexpr const char* kDeleteIf =
    "DELETE FROM userbiometrics WHERE sid=? AND biometricinfo=? RETURNING id;";

constexpr const char* kTableName = "user_biometrics";
constexpr const char* kKeyName = "sid";
constexpr const char* kBindSidFailure = "unable to bind sid parameter on user_biometrics table";
constexpr const char* kExecuteFailure = "unable to execute statement on user_biometrics table";
constexpr const char* kInsertFailure = "unable to insert biometricinfo on user_biometrics table";

// Wipes the bytes of a column copy before its storage goes back to the heap.
class WipedBytes {
public:
    WipedBytes() = default;
    ~WipedBytes() { secureZero(bytes.data(), bytes.size()); }
    WipedBytes(const WipedBytes&) = delete;
    WipedBytes& operator=(const WipedBytes&) = delete;

    std::vector<std::uint8_t> bytes;
};

}  // namespace

UserBiometricsTable::UserBiometricsTable(const DataStore& store, std::string sid)
    : DataStoreTable(store), sid_(std::move(sid))
{
}

void UserBiometricsTable::createSchema()
{
    createObject(kCreateTable, "unable to create user biometrics table");
    createObject(kCreateIndex, "unable to create user biometrics table index");
}

SecureBuffer UserBiometricsTable::GetBiometricInfo()
{
    requireKey(sid_, kKeyName);
    SqliteStatement statement =
        prepare(kSelect, "unable to prepares statement on user_biometrics table");
    checkError(statement.bind(1, sid_), kBindSidFailure);
    requireRow(statement, kExecuteFailure, "user biometric info not found");
    WipedBytes value;
    checkError(statement.getColumn(0, value.bytes),
               "unable to get biometricinfo value on user_biometrics table");
    return SecureBuffer(value.bytes.data(), value.bytes.size());
}

bool UserBiometricsTable::HasBiometricInfo()
{
    try {
        return !GetBiometricInfo().empty();
    } catch (...) {
        logCaughtException("");
        return false;
    }
}

void UserBiometricsTable::SetBiometricInfo(const SecureBuffer& value)
{
    requireKey(sid_, kKeyName);
    runInTransaction<DataStoreTableException>(database(), kTableName, err::QV_EFAIL, [&] {
        DeleteBiometricInfo();
        SqliteStatement statement = prepare(kInsert, kInsertFailure);
        checkError(statement.bind(1, sid_), kInsertFailure);
        // A null pointer would bind NULL, which the column refuses: an empty value is bound as a
        // zero-length blob.
        const void* bytes = value.empty() ? static_cast<const void*>("") : value.data();
        checkError(statement.bind(2, bytes, static_cast<int>(value.size())), kInsertFailure);
        checkError(statement.execute(), kInsertFailure);
    });
}

void UserBiometricsTable::DeleteBiometricInfo()
{
    requireKey(sid_, kKeyName);
    SqliteStatement statement = prepare(kDelete);
    checkError(statement.bind(1, sid_), kBindSidFailure);
    checkError(statement.execute(), kExecuteFailure);
}

bool UserBiometricsTable::DeleteBiometricInfoIf(const SecureBuffer& expected)
{
    requireKey(sid_, kKeyName);
    SqliteStatement statement = prepare(kDeleteIf);
    checkError(statement.bind(1, sid_), kBindSidFailure);
    const void* bytes = expected.empty() ? static_cast<const void*>("") : expected.data();
    checkError(statement.bind(2, bytes, static_cast<int>(expected.size())),
               "unable to bind biometricinfo parameter on user_biometrics table");
    // SQLite deletes in the first step; the steps after it only hand the rows back, and the last
    // ends the statement's own transaction here rather than when the statement goes.
    const bool deleted = nextRow(statement, kExecuteFailure);
    while (nextRow(statement, kExecuteFailure)) {
    }
    return deleted;
}

}  // namespace nc
