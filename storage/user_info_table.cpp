/*
 * Translates between a user's SID, domain and user name, and UPN, with one row per SID. Each
 * lookup passes its keys to findRow, which returns a statement already standing on the first
 * matching row, and then reads the columns from it. SetUserInfo writes whole rows and, in the same
 * transaction, takes the local bind account away from rows that referred to it before.
 */
#include "storage/user_info_table.h"

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/scope_trace.h"
#include "storage/transaction.h"

namespace nc {
namespace {

// UNIQUE on sid is what makes the INSERT OR REPLACE below replace a user's row; SIDs differing
// only in ASCII case are the same user. Neither the name nor the UPN is unique, so two SIDs may
// share one, and a lookup by it then answers with whichever row SQLite returns first.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS userinfo (id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT NULL "
    "UNIQUE COLLATE NOCASE, domain TEXT NOT NULL COLLATE NOCASE, username TEXT NOT NULL COLLATE "
    "NOCASE, upn TEXT DEFAULT '' COLLATE NOCASE, local_bind_account_sid TEXT COLLATE NOCASE);";
constexpr const char* kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_userinfo ON userinfo (sid);";

constexpr const char* kSelectByUpn = "SELECT domain, username FROM userinfo WHERE upn=?;";
constexpr const char* kSelectBySid = "SELECT domain, username, upn FROM userinfo WHERE sid=?;";
constexpr const char* kSelectSidByName = "SELECT sid FROM userinfo WHERE domain=? AND username=?;";
constexpr const char* kSelectSidByUpn = "SELECT sid FROM userinfo WHERE upn=?;";
constexpr const char* kSelectUpnByName = "SELECT upn FROM userinfo WHERE domain=? AND username=?;";
constexpr const char* kSelectUpnBySid = "SELECT upn FROM userinfo WHERE sid=?;";
constexpr const char* kCleanLocalBindAccount =
    "UPDATE userinfo SET local_bind_account_sid = NULL WHERE local_bind_account_sid=?;";
// A replace deletes the old row and inserts a new one, so the row gets a new id and no column
// keeps its earlier value.
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO userinfo (sid, domain, username, upn, local_bind_account_sid) "
    "VALUES(?, ?, ?, ?, ?);";

constexpr const char* kTableName = "userinfo";
constexpr const char* kSidKey = "sid";
constexpr const char* kUpnKey = "upn";
constexpr const char* kDomainKey = "domain";
constexpr const char* kUsernameKey = "username";

constexpr const char* kBindSidFailure = "unable to bind sid parameter on userinfo table";
constexpr const char* kBindDomainFailure = "unable to bind domain parameter on userinfo table";
constexpr const char* kBindUsernameFailure = "unable to bind username parameter on userinfo table";
constexpr const char* kBindUpnFailure = "unable to bind upn parameter on userinfo table";
constexpr const char* kExecuteFailure = "unable to execute statement on userinfo table";
constexpr const char* kGetDomainFailure = "unable to get domain value on userinfo table";
constexpr const char* kGetUsernameFailure = "unable to get username value on userinfo table";
constexpr const char* kGetUpnFailure = "unable to get upn value on userinfo table";
constexpr const char* kGetSidFailure = "unable to get sid value on userinfo table";

constexpr const char* kNotFoundByUpn = "user info by upn not found";
constexpr const char* kNotFoundBySid = "user info by sid not found";
constexpr const char* kSidNotFound = "user sid not found";
constexpr const char* kUpnNotFound = "user upn not found";

}  // namespace

UserInfoTable::UserInfoTable(const DataStore& store) : DataStoreTable(store) {}

void UserInfoTable::createSchema()
{
    createObject(kCreateTable, "unable to create user info table");
    createObject(kCreateIndex, "unable to create user info table index");
}

// The keys must come in the order of the question marks in the SQL: for domain CORP and user name
// alice, CORP is bound to parameter 1 and alice to 2. The returned handle shares the statement
// that was stepped, so the caller reads columns without another step; further matches are not
// looked at.
SqliteStatement UserInfoTable::findRow(const char* sql, std::initializer_list<Key> keys,
                                       const char* notFound)
{
    // All keys are checked before anything is prepared. This matters for the UPN: users without
    // one are stored with an empty text, which an empty search key would match.
    for (const Key& key : keys) requireKey(key.value, key.name);
    SqliteStatement statement = prepare(sql);
    int index = 1;
    for (const Key& key : keys) checkError(statement.bind(index++, key.value), key.bindFailure);
    requireRow(statement, kExecuteFailure, notFound);
    return statement;
}

// Expects the UPN as column 0. A row whose UPN is empty or NULL counts as not found, so callers
// never get an empty UPN.
std::string UserInfoTable::upnColumn(SqliteStatement& row)
{
    std::string upn = textColumn(row, 0, kGetUpnFailure);
    if (upn.empty()) throw DataStoreTableException(err::QV_ENOTFOUND, kUpnNotFound);
    return upn;
}

std::pair<std::string, std::string> UserInfoTable::GetDomainAndUsernameByUPN(
    const std::string& upn)
{
    QV_TRACE(logging::DEBUG);
    SqliteStatement row =
        findRow(kSelectByUpn, {{upn, kUpnKey, kBindUpnFailure}}, kNotFoundByUpn);
    std::string domain = textColumn(row, 0, kGetDomainFailure);
    return {std::move(domain), textColumn(row, 1, kGetUsernameFailure)};
}

std::tuple<std::string, std::string, std::string> UserInfoTable::GetDomainUsernameAndUpn(
    const std::string& sid)
{
    QV_TRACE(logging::DEBUG);
    SqliteStatement row =
        findRow(kSelectBySid, {{sid, kSidKey, kBindSidFailure}}, kNotFoundBySid);
    std::string domain = textColumn(row, 0, kGetDomainFailure);
    std::string username = textColumn(row, 1, kGetUsernameFailure);
    // Unlike GetUserUPN, this hands out an empty UPN as it is: the row exists and its domain and
    // user name are still of use.
    return {std::move(domain), std::move(username), textColumn(row, 2, kGetUpnFailure)};
}

std::string UserInfoTable::GetUserSid(const std::string& domain, const std::string& username)
{
    QV_TRACE(logging::DEBUG);
    SqliteStatement row = findRow(kSelectSidByName,
                                  {{domain, kDomainKey, kBindDomainFailure},
                                   {username, kUsernameKey, kBindUsernameFailure}},
                                  kSidNotFound);
    return textColumn(row, 0, kGetSidFailure);
}

std::string UserInfoTable::GetUserSid(const std::string& upn)
{
    QV_TRACE(logging::DEBUG);
    SqliteStatement row =
        findRow(kSelectSidByUpn, {{upn, kUpnKey, kBindUpnFailure}}, kNotFoundByUpn);
    return textColumn(row, 0, kGetSidFailure);
}

// A missing row and a row without a UPN raise the same "user upn not found" here, whereas the
// lookup by SID has a separate text for the missing row.
std::string UserInfoTable::GetUserUPN(const std::string& domain, const std::string& username)
{
    QV_TRACE(logging::DEBUG);
    SqliteStatement row = findRow(kSelectUpnByName,
                                  {{domain, kDomainKey, kBindDomainFailure},
                                   {username, kUsernameKey, kBindUsernameFailure}},
                                  kUpnNotFound);
    return upnColumn(row);
}

std::string UserInfoTable::GetUserUPN(const std::string& sid)
{
    QV_TRACE(logging::DEBUG);
    SqliteStatement row =
        findRow(kSelectUpnBySid, {{sid, kSidKey, kBindSidFailure}}, kNotFoundBySid);
    return upnColumn(row);
}

// Clears the reference in every row that holds this SID; matching none is no error. It opens no
// transaction of its own, so SetUserInfo can call it inside the one it has begun.
void UserInfoTable::CleanLocalBindAccountSidReferences(const std::string& localBindAccountSid)
{
    QV_TRACE(logging::DEBUG);
    requireKey(localBindAccountSid, kSidKey);
    SqliteStatement statement = prepare(kCleanLocalBindAccount);
    checkError(statement.bind(1, localBindAccountSid), kBindSidFailure);
    checkError(statement.execute(), kExecuteFailure);
}

void UserInfoTable::SetUserInfo(const std::string& sid, const std::string& domain,
                                const std::string& username, const std::string& upn,
                                const std::string& localBindAccountSid)
{
    QV_TRACE(logging::DEBUG);
    // These checks run before the transaction begins, so an empty key touches nothing. The UPN and
    // the local bind account may be empty.
    requireKey(sid, kSidKey);
    requireKey(domain, kDomainKey);
    requireKey(username, kUsernameKey);
    // One transaction, so that a failed insert does not leave the references cleared.
    runInTransaction<DataStoreTableException>(database(), kTableName, err::QV_EFAIL, [&] {
        // Must run before the insert, or it would clear the new row as well. If user A refers to
        // account L and user B is now stored with L, A's reference becomes NULL and B alone keeps
        // L. The test is needed because the cleaning refuses an empty SID.
        if (!localBindAccountSid.empty()) CleanLocalBindAccountSidReferences(localBindAccountSid);
        SqliteStatement statement = prepare(kInsert);
        checkError(statement.bind(1, sid), kBindSidFailure);
        checkError(statement.bind(2, domain), kBindDomainFailure);
        checkError(statement.bind(3, username), kBindUsernameFailure);
        // An empty UPN is stored too and overwrites one known before, so a caller that wants to
        // keep the old UPN has to pass it again.
        checkError(statement.bind(4, upn), kBindUpnFailure);
        // No account is stored as NULL, the same state the cleaning leaves behind, and NULL never
        // matches the comparison in kCleanLocalBindAccount.
        checkError(localBindAccountSid.empty() ? statement.bind(5, nullptr)
                                               : statement.bind(5, localBindAccountSid),
                   "unable to bind local_bind_account_sid parameter on userinfo table");
        checkError(statement.execute(), kExecuteFailure);
    });
}

}  // namespace nc
