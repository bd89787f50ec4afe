#include "storage/user_info_table.h"

namespace nc {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS userinfo (id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT NULL "
    "UNIQUE COLLATE NOCASE, domain TEXT NOT NULL COLLATE NOCASE, username TEXT NOT NULL COLLATE "
    "NOCASE, upn TEXT DEFAULT '' COLLATE NOCASE, local_bind_account_sid TEXT COLLATE NOCASE);";
constexpr const char* kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_userinfo ON userinfo (sid);";

}  // namespace

UserInfoTable::UserInfoTable(const DataStore& store) : DataStoreTable(store) {}

void UserInfoTable::createSchema()
{
    createObject(kCreateTable, "unable to create user info table");
    createObject(kCreateIndex, "unable to create user info table index");
}

}  // namespace nc
