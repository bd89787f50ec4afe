/*
 * Runs a lookup, an insert and a purge on otp_usage, each a separate prepared statement limited to
 * the bound user name, which is checked before anything is prepared. The lookup ignores the
 * counter, while the purge goes by the counter alone. The lookup reserves nothing: when the same
 * passcode and counter are inserted twice, it is the unique index that refuses the second row.
 */
#include "storage/otp_usage_table.h"

#include <cstring>
#include <utility>

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"

namespace nc {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS otp_usage (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT "
    "NULL, otp TEXT NOT NULL, counter INTEGER DEFAULT 0);";
// The counter is part of the key: one passcode may be stored at steps 100 and 101, but a second
// row for step 100 is refused.
constexpr const char* kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_otp_usage ON otp_usage (username,otp,counter);";

constexpr const char* kCount = "SELECT count(*) FROM otp_usage WHERE username=? AND otp=? ;";
// The bound is exclusive: with 100 bound, a row at 99 goes and a row at 100 stays.
constexpr const char* kDeleteOlder = "DELETE FROM otp_usage WHERE username=? AND counter <?;";
// A plain INSERT, without OR REPLACE or OR IGNORE, so that a duplicate surfaces as an error.
constexpr const char* kInsert = "INSERT INTO otp_usage (username, otp, counter) VALUES(?, ?, ?);";

constexpr const char* kKeyName = "username";
constexpr const char* kBindUsernameFailure = "unable to bind username parameter on otp_usage table";
constexpr const char* kExecuteFailure = "unable to execute statement on otp_usage table";

void requirePasscode(const char* otp)
{
    if (otp == nullptr)
        throw DataStoreTableException(err::QV_EINVAL, "otp attribute empty, needs to be setted");
}

int textLength(const char* text) { return static_cast<int>(std::strlen(text)); }

}  // namespace

OTPUsageTable::OTPUsageTable(const DataStore& store, std::string username)
    : DataStoreTable(store), username_(std::move(username))
{
}

void OTPUsageTable::createSchema()
{
    createObject(kCreateTable, "unable to create OTP usage table");
    createObject(kCreateIndex, "unable to create OTP usage table index");
}

bool OTPUsageTable::GetOTPUsageCount(const char* otp)
{
    requireKey(username_, kKeyName);
    // Without a passcode there is nothing to look up (and no text to measure).
    requirePasscode(otp);
    SqliteStatement statement = prepare(kCount);
    checkError(statement.bind(1, username_), kBindUsernameFailure);
    checkError(statement.bind(2, otp, textLength(otp)), "unable to otp on otp_usage table");
    // A bare count(*) yields one row even when nothing matches, so there is a value to read, then
    // 0.
    checkError(statement.execute(), "unable to  on otp_usage table");
    int count = 0;
    checkError(statement.getColumn(0, &count), "unable to get count value");
    return count != 0;
}

void OTPUsageTable::DeleteOlderThan(std::int64_t counter)
{
    requireKey(username_, kKeyName);
    SqliteStatement statement = prepare(kDeleteOlder);
    checkError(statement.bind(1, username_), kBindUsernameFailure);
    // The cast selects the long long overload; where std::int64_t is long, the bare value would be
    // ambiguous between the numeric overloads.
    checkError(statement.bind(2, static_cast<long long>(counter)),
               "unable to bind counter parameter on otp_usage table");
    checkError(statement.execute(), kExecuteFailure);
}

void OTPUsageTable::SetOTPUsed(const char* otp, std::int64_t counter)
{
    requireKey(username_, kKeyName);
    requirePasscode(otp);
    SqliteStatement statement = prepare(kInsert);
    checkError(statement.bind(1, username_), kBindUsernameFailure);
    checkError(statement.bind(2, otp, textLength(otp)),
               "unable to bind otp parameter on otp_usage table");
    checkError(statement.bind(3, static_cast<long long>(counter)),
               "unable to bind counter parameter on otp_usage table");
    checkError(statement.execute(), kExecuteFailure);
}

}  // namespace nc
