/*
 * Stores a user's group memberships as one row per group, where the group domain "." separates
 * local groups from directory groups. Reads and deletes share one helper that checks the user and
 * binds the same three parameters, so their SQL texts differ only in what they do with the
 * matching rows. A setter reads the stored set first and, only when it differs, deletes that kind
 * of group and inserts the new rows in one transaction.
 */
#include "storage/user_groups_table.h"

#include <utility>

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/scope_trace.h"
#include "storage/transaction.h"
#include "user_records/user/user.h"

namespace nc {
namespace {

// No constraint keeps a group from being stored twice for a user; the sets built while reading
// merge such rows.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS usergroups (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT "
    "NULL COLLATE NOCASE, group_domain TEXT NOT NULL, group_name TEXT NOT NULL);";
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_usergroup ON usergroups (user_id);";

// The four statements up to kDeleteAD must keep this parameter order, SID, qualified name, local
// domain, because _prepareForUser binds them by position. The third value is "." in each: "="
// picks the local rows and "!=" the directory rows.
constexpr const char* kSelectAD =
    "SELECT group_domain, group_name FROM usergroups WHERE user_id IN (?, ?) AND group_domain!=?;";
constexpr const char* kSelectLocal =
    "SELECT group_name FROM usergroups WHERE user_id IN (?, ?) AND group_domain=?;";
constexpr const char* kDeleteLocal =
    "DELETE FROM usergroups WHERE user_id IN (?, ?) AND group_domain=?;";
constexpr const char* kDeleteAD =
    "DELETE FROM usergroups WHERE user_id IN (?, ?) AND group_domain!=?;";
constexpr const char* kInsert =
    "INSERT INTO usergroups (user_id, group_domain, group_name) VALUES(?, ?, ?);";

constexpr const char* kTableName = "usergroups";
// The group domain of the computer's local groups.
constexpr const char* kLocalDomain = ".";

constexpr const char* kBindFirstFailure =
    "unable to bind user_id 1st parameter on usergroups table";
constexpr const char* kExecuteFailure = "unable to execute statement on usergroups table";
constexpr const char* kGetGroupNameFailure = "unable to get group_name on usergroups table";

using GroupMap = std::map<std::string, std::set<std::string>>;

}  // namespace

UserGroupsTable::UserGroupsTable(const DataStore& store, std::shared_ptr<const User> user)
    : DataStoreTable(store), user_(std::move(user))
{
}

void UserGroupsTable::createSchema()
{
    createObject(kCreateTable, "unable to create user group table");
    createObject(kCreateIndex, "unable to create user group table index");
}

// One of the two identifications is enough. The empty one is still bound and could match only rows
// with an empty user_id, which _replaceUserGroups refuses to write.
SqliteStatement UserGroupsTable::_prepareForUser(const char* sql, const char* firstBindFailure)
{
    requireUser(user_);
    const std::string qualifiedName = user_->GetQualifiedName();
    if (user_->sid.empty() && qualifiedName.empty())
        throw DataStoreTableException(err::QV_EINVAL, "no user identification available");
    SqliteStatement statement = prepare(sql);
    checkError(statement.bind(1, user_->sid), firstBindFailure);
    checkError(statement.bind(2, qualifiedName),
               "unable to bind user_id 2nd parameter on usergroups table");
    checkError(statement.bind(3, std::string(kLocalDomain)),
               "unable to bind local_domain parameter on usergroups table");
    return statement;
}

// Fits kSelectAD only, which selects the domain as column 0 and the name as column 1. The pair
// comes back the other way round, name first, and the caller unpacks it in that order.
std::pair<std::string, std::string> UserGroupsTable::_getUserGroupFromCursor(
    SqliteStatement& statement)
{
    std::string domain = textColumn(statement, 0, "unable to get group_domain on usergroups table");
    std::string name = textColumn(statement, 1, kGetGroupNameFailure);
    return {std::move(name), std::move(domain)};
}

GroupMap UserGroupsTable::getADUserGroups()
{
    SqliteStatement statement =
        _prepareForUser(kSelectAD, "unable to bind user_id 1ts parameter on usergroups table");
    GroupMap groups;
    while (nextRow(statement, kExecuteFailure)) {
        auto [name, domain] = _getUserGroupFromCursor(statement);
        // The first row of a domain creates its set: the rows (CORP, Admins) and (CORP, Staff)
        // become CORP -> {Admins, Staff}. A domain without rows therefore has no entry.
        groups[std::move(domain)].insert(std::move(name));
    }
    return groups;
}

std::set<std::string> UserGroupsTable::getLocalUserGroups()
{
    SqliteStatement statement = _prepareForUser(kSelectLocal, kBindFirstFailure);
    std::set<std::string> groups;
    while (nextRow(statement, kExecuteFailure))
        groups.insert(textColumn(statement, 0, kGetGroupNameFailure));
    return groups;
}

void UserGroupsTable::setADUserGroups(const GroupMap& groups)
{
    QV_TRACE(logging::DEBUG);
    requireUser(user_);
    // A domain given with an empty set never equals what is read back, so it leads to a
    // replacement, which inserts nothing for that domain. The domains given here must not be ".",
    // since rows under it count as local groups.
    if (getADUserGroups() == groups) return;
    _replaceUserGroups(false, groups);
}

void UserGroupsTable::setLocalUserGroups(const std::set<std::string>& groups)
{
    QV_TRACE(logging::DEBUG);
    requireUser(user_);
    if (getLocalUserGroups() == groups) return;
    // An empty set still makes one map entry, whose insert loop does nothing, so the replacement
    // then just deletes the user's local groups.
    _replaceUserGroups(true, {{kLocalDomain, groups}});
}

void UserGroupsTable::_replaceUserGroups(bool local, const GroupMap& groups)
{
    // Rows are written under the SID only: without it nothing may be deleted either.
    if (user_->sid.empty()) throw DataStoreTableException(err::QV_EINVAL, "no user id");
    runInTransaction<DataStoreTableException>(database(), kTableName, err::QV_EFAIL, [&] {
        // The delete has to come first, as it would also take the new rows. It covers rows under
        // the qualified name too: groups once stored under CORP\alice are gone afterwards and the
        // new ones stand under the SID.
        _deleteUserGroups(local);
        for (const auto& [domain, names] : groups) _insertUserGroups(domain, names);
    });
}

void UserGroupsTable::_deleteUserGroups(bool local)
{
    SqliteStatement statement =
        _prepareForUser(local ? kDeleteLocal : kDeleteAD, kBindFirstFailure);
    checkError(statement.execute(), kExecuteFailure);
}

void UserGroupsTable::_insertUserGroups(const std::string& domain,
                                        const std::set<std::string>& names)
{
    for (const std::string& name : names) _insertUserGroup(domain, name);
}

// Each row gets its own statement. A failure raises through the loops into runInTransaction, which
// rolls back the delete and the rows inserted so far.
void UserGroupsTable::_insertUserGroup(const std::string& domain, const std::string& name)
{
    SqliteStatement statement = prepare(kInsert);
    checkError(statement.bind(1, user_->sid),
               "unable to bind user_id parameter on usergroups table");
    checkError(statement.bind(2, domain),
               "unable to bind group_domain parameter on usergroups table");
    checkError(statement.bind(3, name), "unable to bind group_name parameter on usergroups table");
    checkError(statement.execute(), kExecuteFailure);
}

}  // namespace nc
