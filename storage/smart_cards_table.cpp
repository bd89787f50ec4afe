/*
 * Keeps a user's card containers and picks the one used last. A card enters through SetSmartcard
 * with a last use of 0, UpdateLastTimeUsed stamps it with the current second, and
 * GetLastUsedSmartcard returns the row with the highest stamp. The order matters: a stamp for a
 * card not yet stored is lost, and storing a card again after its stamp sets it back to never
 * used.
 */
#include "storage/smart_cards_table.h"

#include <cstdint>
#include <utility>

#include "runtime/log.h"
#include "runtime/scope_trace.h"

namespace nc {
namespace {

// IF NOT EXISTS makes a repeated call harmless but leaves an existing table as it is, so a column
// added here does not reach databases already created.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS smartcards (id INTEGER PRIMARY KEY AUTOINCREMENT, userupn TEXT NOT "
    "NULL, reader TEXT NOT NULL, card TEXT NOT NULL, provider TEXT NOT NULL, container TEXT NOT "
    "NULL, instance_id TEXT, is_virtual BIT DEFAULT 0, last_time_used INTEGER DEFAULT 0);";
// The provider is not part of the key. Storing the same reader, card and container first with
// provider A and then with B leaves one row, B's, and a later update naming A matches nothing.
constexpr const char* kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_smartcards ON smartcards (userupn, reader, card, "
    "container);";

// Zero means never used, so such rows are filtered out: with stamps 0, 100 and 250 the row at 250
// is returned, with only zeros none is. The column order must match the indexes 0 to 5 read in
// getSmartcardEntryFromCursor.
constexpr const char* kSelectLastUsed =
    "SELECT reader, card, provider, container, instance_id, is_virtual FROM smartcards WHERE "
    "userupn=? AND last_time_used <> 0 ORDER BY last_time_used DESC LIMIT 1;";
// On a conflict SQLite deletes the old row and inserts a new one, so the row also gets a new id.
// The literal 0 at the end is why there are eight columns but seven parameters.
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO smartcards (userupn, reader, card, provider, container, instance_id, "
    "is_virtual, last_time_used) VALUES(?, ?, ?, ?, ?, ?, ?, 0);";
// The stamp is parameter 1 and the UPN parameter 2, unlike in kInsert, where the UPN comes first;
// the bind calls follow this order.
constexpr const char* kUpdateLastTimeUsed =
    "UPDATE smartcards SET last_time_used=? WHERE userupn=? AND reader=? AND card=? AND "
    "provider=? AND container=?;";

constexpr const char* kKeyName = "userupn";
constexpr const char* kBindReaderFailure = "unable to bind reader parameter on smartcards table";
constexpr const char* kBindCardFailure = "unable to bind card parameter on smartcards table";
constexpr const char* kBindProviderFailure =
    "unable to bind provider parameter on smartcards table";
constexpr const char* kBindContainerFailure =
    "unable to bind container parameter on smartcards table";
// A tick is 100 ns. The integer division drops the fraction, so 25'000'000 ticks give 2 seconds.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// Seconds since 1970-01-01 UTC by the system clock.
long long currentTimeSeconds() { return logging::nowTicks() / kTicksPerSecond; }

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

// Reads the current row without stepping, so the caller must already have placed the statement on
// one, as requireRow does.
SmartCardRow SmartCardsTable::getSmartcardEntryFromCursor(SqliteStatement& statement)
{
    QV_TRACE(logging::DEBUG);
    SmartCardRow row;
    row.reader = textColumn(statement, 0, "unable to get reader value");
    row.card = textColumn(statement, 1, "unable to get card value");
    row.provider = textColumn(statement, 2, "unable to get provider value");
    row.container = textColumn(statement, 3, "unable to get container value");
    row.instance_id = textColumn(statement, 4, "unable to get instance_id value");
    checkError(statement.getColumn(5, &row.is_virtual), "unable to get is_virtual value");
    return row;
}

SmartCardRow SmartCardsTable::GetLastUsedSmartcard()
{
    requireKey(userupn_, kKeyName);
    SqliteStatement statement = prepare(kSelectLastUsed);
    checkError(statement.bind(1, userupn_), "unable to bind userupn parameter on smartcard table");
    requireRow(statement, "unable to execute statement smartcard table",
               "last used smartcard not found");
    return getSmartcardEntryFromCursor(statement);
}

void SmartCardsTable::SetSmartcard(const SmartCardRow& row)
{
    QV_TRACE(logging::DEBUG);
    requireKey(userupn_, kKeyName);
    SqliteStatement statement = prepare(kInsert, "unable to prepare insert sql smartcards table");
    checkError(statement.bind(1, userupn_),
               "unable to bind userupn parameter on smartcards table");
    checkError(statement.bind(2, row.reader), kBindReaderFailure);
    checkError(statement.bind(3, row.card), kBindCardFailure);
    checkError(statement.bind(4, row.provider), kBindProviderFailure);
    checkError(statement.bind(5, row.container), kBindContainerFailure);
    checkError(statement.bind(6, row.instance_id),
               "unable to bind instance_id parameter on smartcards table");
    // Stored as 1 or 0; reading it back as a bool tests for non-zero.
    checkError(statement.bind(7, row.is_virtual ? 1 : 0),
               "unable to bind is_virtual parameter on smartcards table");
    checkError(statement.execute(), "unable to execute insert statement on smartcards table");
}

void SmartCardsTable::UpdateLastTimeUsed(const SmartCardRow& row)
{
    requireKey(userupn_, kKeyName);
    SqliteStatement statement = prepare(kUpdateLastTimeUsed);
    checkError(statement.bind(1, currentTimeSeconds()),
               "unable to bind last_time_used parameter on smartcard table");
    checkError(statement.bind(2, userupn_), "unable to bind userupn parameter on smartcard table");
    checkError(statement.bind(3, row.reader), kBindReaderFailure);
    checkError(statement.bind(4, row.card), kBindCardFailure);
    checkError(statement.bind(5, row.provider), kBindProviderFailure);
    checkError(statement.bind(6, row.container), kBindContainerFailure);
    // An UPDATE that matches no row still completes normally in SQLite, so an unknown card raises
    // no error here.
    checkError(statement.execute(), "unable to execute  update statement on smartcard table");
}

}  // namespace nc
