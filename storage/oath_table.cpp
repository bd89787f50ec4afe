#include "storage/oath_table.h"

#include <utility>

namespace nc {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS oath (capability_id TEXT PRIMARY KEY, seed TEXT NOT NULL, "
    "interval_counter INTEGER DEFAULT 0, offset INTEGER DEFAULT 0, length INTEGER DEFAULT 0, "
    "token_type TEXT NOT NULL);";
constexpr const char* kCreateIndex = "CREATE UNIQUE INDEX IF NOT EXISTS idx_oath ON oath (capability_id);";

}  // namespace

OATHTable::OATHTable(const DataStore& store, std::string capabilityId)
    : DataStoreTable(store), capabilityId_(std::move(capabilityId))
{
}

void OATHTable::createSchema()
{
    createObject(kCreateTable, "unable to create OATH table");
    createObject(kCreateIndex, "unable to create OATH table index");
}

}  // namespace nc
