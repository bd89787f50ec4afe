/*
 * Keeps pairs of user-name text and account SID in one SQLite table, through the statement helpers
 * of DataStoreTable. createSchema must have run on the database before a lookup or a store, which
 * both check their arguments, prepare a fixed statement, bind by position and run it.
 */
#include "storage/users_alias_mapping.h"

#include "runtime/scope_trace.h"

namespace nc {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS users_alias_mapping (sid TEXT NOT NULL COLLATE NOCASE, "
    "username_desc TEXT NOT NULL UNIQUE COLLATE NOCASE);";
// Lookups by text use the index that UNIQUE brings; this one serves searches by sid.
constexpr const char* kCreateIndex =
    "CREATE INDEX IF NOT EXISTS idx_username_inputs ON users_alias_mapping(sid);";

constexpr const char* kSelect = "SELECT sid FROM users_alias_mapping WHERE username_desc=?;";
// The conflict is on username_desc, compared by its NOCASE collation: with (S1, bob) stored,
// inserting (S2, BOB) deletes that row and leaves only (S2, BOB).
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO users_alias_mapping (sid, username_desc) VALUES(?, ?);";

constexpr const char* kBindUsernameFailure =
    "unable to bind username_desc parameter on users_alias_mapping table";
constexpr const char* kExecuteFailure =
    "unable to execute statement on users_alias_mapping table";

}  // namespace

UsersAliasMapping::UsersAliasMapping(const DataStore& store) : DataStoreTable(store) {}

void UsersAliasMapping::createSchema()
{
    createObject(kCreateTable, "unable to create users_alias_mapping table");
    // The table has to exist before its index can be created.
    createObject(kCreateIndex, "unable to create users_alias_mapping table index");
}

std::string UsersAliasMapping::getSid(const std::string& usernameDesc)
{
    QV_TRACE(logging::DEBUG);
    requireArgument(usernameDesc, "username parameter empty");
    SqliteStatement statement = prepare(kSelect);
    checkError(statement.bind(1, usernameDesc), kBindUsernameFailure);
    requireRow(statement, kExecuteFailure, "sid value by username_desc not found");
    return textColumn(statement, 0, "unable to get sid on users_alias_mapping table");
}

void UsersAliasMapping::setUserAlias(const std::string& sid, const std::string& usernameDesc)
{
    QV_TRACE(logging::DEBUG);
    // Checked first, so two empty arguments raise the sid text.
    requireArgument(sid, "sid parameter empty");
    requireArgument(usernameDesc, "username parameter empty");
    SqliteStatement statement = prepare(kInsert);
    checkError(statement.bind(1, sid), "unable to bind sid parameter on users_alias_mapping table");
    checkError(statement.bind(2, usernameDesc), kBindUsernameFailure);
    checkError(statement.execute(), kExecuteFailure);
}

}  // namespace nc
