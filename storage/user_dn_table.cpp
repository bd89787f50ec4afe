/*
 * Keeps one distinguished name for each user id in users_dn. Reading and writing both start from
 * the SID of the bound user; the write goes through the read first and reaches its insert only
 * when the stored name differs or is missing.
 */
#include "storage/user_dn_table.h"

#include <utility>

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "user_records/user/user.h"

namespace nc {
namespace {

// NOCASE on the primary key also governs the replace: a SID that differs only in ASCII case hits
// the same row.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS users_dn (user_id TEXT NOT NULL COLLATE NOCASE, user_dn TEXT NOT "
    "NULL, PRIMARY KEY(user_id));";

constexpr const char* kSelect = "SELECT user_dn FROM users_dn WHERE user_id=?;";
constexpr const char* kInsert = "INSERT OR REPLACE INTO users_dn (user_id, user_dn) VALUES(?, ?);";

constexpr const char* kBindUserIdFailure = "unable to bind user_id parameter on users_dn table";
constexpr const char* kExecuteFailure = "unable to execute statement on users_dn table";

}  // namespace

UserDNTable::UserDNTable(const DataStore& store, std::shared_ptr<const User> user)
    : DataStoreTable(store), user_(std::move(user))
{
}

void UserDNTable::createSchema() { createObject(kCreateTable, "unable to create users dn table"); }

// The reference points into the user object, which user_ keeps alive for as long as the table
// exists.
const std::string& UserDNTable::requireSid() const
{
    requireUser(user_);
    if (user_->sid.empty())
        throw DataStoreTableException(err::QV_EINVAL, "no user identification available");
    return user_->sid;
}

std::string UserDNTable::getUserDN()
{
    const std::string& sid = requireSid();
    SqliteStatement statement = prepare(kSelect);
    checkError(statement.bind(1, sid), kBindUserIdFailure);
    requireRow(statement, kExecuteFailure, "user_dn not found");
    return textColumn(statement, 0, "unable to get user_dn on users_dn table");
}

void UserDNTable::setUserDN(const std::string& dn)
{
    const std::string& sid = requireSid();
    try {
        if (getUserDN() == dn) return;
    } catch (const DataStoreTableException& e) {
        // Only a missing row leads on to the insert; another read failure goes to the caller and
        // nothing is written.
        if (e.getCode() != err::QV_ENOTFOUND) throw;
    }
    SqliteStatement statement = prepare(kInsert);
    checkError(statement.bind(1, sid), kBindUserIdFailure);
    checkError(statement.bind(2, dn), "unable to bind user_dn parameter on users_dn table");
    checkError(statement.execute(), kExecuteFailure);
}

}  // namespace nc
