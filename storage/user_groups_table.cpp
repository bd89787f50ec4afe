#include "storage/user_groups_table.h"

#include <utility>

namespace nc {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS usergroups (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT "
    "NULL COLLATE NOCASE, group_domain TEXT NOT NULL, group_name TEXT NOT NULL);";
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_usergroup ON usergroups (user_id);";

}  // namespace

UserGroupsTable::UserGroupsTable(const DataStore& store, DirectoryUserPtr user)
    : DataStoreTable(store), user_(std::move(user))
{
}

void UserGroupsTable::createSchema()
{
    createObject(kCreateTable, "unable to create user group table");
    createObject(kCreateIndex, "unable to create user group table index");
}

}  // namespace nc
