#include "storage/users_alias_mapping.h"

namespace nc {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS users_alias_mapping (sid TEXT NOT NULL COLLATE NOCASE, "
    "username_desc TEXT NOT NULL UNIQUE COLLATE NOCASE);";
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_username_inputs ON users_alias_mapping(sid);";

}  // namespace

UsersAliasMapping::UsersAliasMapping(const DataStore& store) : DataStoreTable(store) {}

void UsersAliasMapping::createSchema()
{
    createObject(kCreateTable, "unable to create users_alias_mapping table");
    createObject(kCreateIndex, "unable to create users_alias_mapping table index");
}

}  // namespace nc
