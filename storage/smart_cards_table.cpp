#include "storage/smart_cards_table.h"

#include <utility>

#include "runtime/scope_trace.h"

namespace nc {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS smartcards (id INTEGER PRIMARY KEY AUTOINCREMENT, userupn TEXT NOT "
    "NULL, reader TEXT NOT NULL, card TEXT NOT NULL, provider TEXT NOT NULL, container TEXT NOT "
    "NULL, instance_id TEXT, is_virtual BIT DEFAULT 0, last_time_used INTEGER DEFAULT 0);";
constexpr const char* kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_smartcards ON smartcards (userupn, reader, card, "
    "container);";

}  // namespace

SmartCardsTable::SmartCardsTable(const DataStore& store, std::string userupn)
    : DataStoreTable(store), userupn_(std::move(userupn))
{
}

void SmartCardsTable::createSchema()
{
    QV_TRACE(logging::DEBUG);
    createObject(kCreateTable, "unable to create smartcards table");
    createObject(kCreateIndex, "unable to create smartcards table index");
}

}  // namespace nc
