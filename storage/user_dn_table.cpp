#include "storage/user_dn_table.h"

#include <utility>

namespace nc {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS users_dn (user_id TEXT NOT NULL COLLATE NOCASE, user_dn TEXT NOT "
    "NULL, PRIMARY KEY(user_id));";

}  // namespace

UserDNTable::UserDNTable(const DataStore& store, DirectoryUserPtr user)
    : DataStoreTable(store), user_(std::move(user))
{
}

void UserDNTable::createSchema() { createObject(kCreateTable, "unable to create users dn table"); }

}  // namespace nc
