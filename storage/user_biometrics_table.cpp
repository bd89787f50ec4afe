#include "storage/user_biometrics_table.h"

#include <utility>

namespace nc {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS userbiometrics (id INTEGER PRIMARY KEY AUTOINCREMENT, sid TEXT NOT "
    "NULL, biometricinfo BLOB NOT NULL);";
constexpr const char* kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_userbiometrics ON userbiometrics (sid);";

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

}  // namespace nc
