/*
 * Stores OATH seeds and their parameters in the oath table, one row per capability id. An object
 * is bound to one id, which the single-row operations use as their key; the query by user and the
 * full delete ignore it. Each operation prepares a statement, binds its parameters, runs it and
 * passes each result through checkError, so a failure leaves as an exception. Both queries share
 * one row reader, which relies on their common column order.
 */
#include "storage/oath_table.h"

#include <utility>

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"

namespace nc {
namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS oath (capability_id TEXT PRIMARY KEY, seed TEXT NOT NULL, "
    "interval_counter INTEGER DEFAULT 0, offset INTEGER DEFAULT 0, length INTEGER DEFAULT 0, "
    "token_type TEXT NOT NULL);";
constexpr const char* kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_oath ON oath (capability_id);";

// The column order here and in kSelectForUser must match the indexes 0 to 5 in
// getOATHSettingsFromCursor; a column moved in one place alone would fill the wrong field.
constexpr const char* kSelect =
    "SELECT seed, interval_counter, offset, length, token_type, capability_id FROM oath WHERE "
    "capability_id=?;";
// Finds the user's capability ids in the capabilities table; an id without an oath row adds
// nothing to the result.
constexpr const char* kSelectForUser =
    "SELECT seed, interval_counter, offset, length, token_type, capability_id FROM oath WHERE "
    "capability_id in (SELECT capability_id FROM capabilities where username=?);";
// Replaces the whole row of an existing id, counter included, so storing settings again sets a
// "hotp" counter to the value they carry.
constexpr const char* kInsert =
    "INSERT OR REPLACE INTO oath (capability_id, seed, interval_counter, offset, length, "
    "token_type) VALUES(?, ?, ?, ?, ?, ?);";
// The token_type condition protects "totp" rows, where the same column holds the period: a counter
// written there would change the time step.
constexpr const char* kUpdateHotpCounter =
    "UPDATE oath set interval_counter=? WHERE token_type='hotp' AND capability_id=?;";
constexpr const char* kDeleteAll = "DELETE FROM oath;";

// The capability id's empty-key text names it "username", as it always has.
constexpr const char* kKeyName = "username";
constexpr const char* kExecuteFailure = "unable to execute statement on oath table";

}  // namespace

OATHTable::OATHTable(const DataStore& store, std::string capabilityId)
    : DataStoreTable(store), capabilityId_(std::move(capabilityId))
{
}

void OATHTable::createSchema()
{
    // The table has to exist before the index that refers to it. Both statements use IF NOT
    // EXISTS, so running this again changes nothing.
    createObject(kCreateTable, "unable to create OATH table");
    createObject(kCreateIndex, "unable to create OATH table index");
}

// The statement must stand on a row: the caller steps first and calls this only when the step did
// not report the end.
OATHSettings OATHTable::getOATHSettingsFromCursor(SqliteStatement& statement)
{
    std::string seed, tokenType, capabilityId;
    long long interval = 0, offset = 0, length = 0;
    checkError(statement.getColumn(0, &seed), "unable to get seed value");
    checkError(statement.getColumn(1, &interval), "unable to get interval value");
    checkError(statement.getColumn(2, &offset), "unable to get offset value");
    checkError(statement.getColumn(3, &length), "unable to get length value");
    checkError(statement.getColumn(4, &tokenType), "unable to get tokenType value");
    checkError(statement.getColumn(5, &capabilityId), "unable to get capId value");
    return OATHSettings(std::move(seed), interval, offset, length, std::move(capabilityId),
                        std::move(tokenType));
}

OATHSettings OATHTable::GetOATHSettings()
{
    requireKey(capabilityId_, kKeyName);
    SqliteStatement statement = prepare(kSelect, "unable to prepate statement");
    checkError(statement.bind(1, capabilityId_),
               "unable to bind capability_id parameter on oath table");
    bool done = false;
    checkError(statement.step(&done), kExecuteFailure);
    // An end on the first step means that no row has this id. One step is enough otherwise, since
    // the primary key allows one row per id.
    if (done) throw DataStoreTableException(err::QV_ENOTFOUND, "oath settings not found");
    return getOATHSettingsFromCursor(statement);
}

// Does not use the object's capability id, so that may be empty here. A user without seeds gives
// an empty vector, not an exception.
std::vector<OATHSettings> OATHTable::GetOATHSettingsForUser(const std::string& username)
{
    SqliteStatement statement = prepare(kSelectForUser);
    checkError(statement.bind(1, username), "unable to bind username parameter on oath table");
    std::vector<OATHSettings> seeds;
    for (;;) {
        bool done = false;
        checkError(statement.step(&done), kExecuteFailure);
        if (done) break;
        seeds.push_back(getOATHSettingsFromCursor(statement));
    }
    return seeds;
}

void OATHTable::SetOATHSettings(const OATHSettings& settings)
{
    requireKey(capabilityId_, kKeyName);
    SqliteStatement statement = prepare(kInsert);
    // The key is the id the object was built with; settings.capability_id is not read. Parameters
    // follow the column list of kInsert, where the id comes first, unlike in the queries.
    checkError(statement.bind(1, capabilityId_), "unable to capability_id on oath table");
    checkError(statement.bind(2, settings.seed), "unable to seed on oath table");
    checkError(statement.bind(3, static_cast<long long>(settings.interval_counter)),
               "unable to bind interval_counter parameter on oath table");
    checkError(statement.bind(4, static_cast<long long>(settings.offset)),
               "unable to bind offset parameter on oath table");
    checkError(statement.bind(5, static_cast<long long>(settings.length)),
               "unable to bind length parameter on oath table");
    checkError(statement.bind(6, settings.token_type),
               "unable to bind token_type parameter on oath table");
    checkError(statement.execute(), kExecuteFailure);
}

// Overwrites the counter without comparing it with the stored one. An id that has no row, or a
// "totp" row, matches nothing, and that raises no error.
void OATHTable::UpdateHotpCounter(std::int64_t counter)
{
    requireKey(capabilityId_, kKeyName);
    SqliteStatement statement = prepare(kUpdateHotpCounter);
    checkError(statement.bind(1, static_cast<long long>(counter)),
               "unable to bind interval_counter parameter on oath table");
    checkError(statement.bind(2, capabilityId_),
               "unable to bind capability_id parameter on oath table");
    checkError(statement.execute(), kExecuteFailure);
}

// Empties the table for all capabilities, whatever id the object is bound to, which is why no key
// is required.
void OATHTable::DeleteAll()
{
    SqliteStatement statement = prepare(kDeleteAll);
    checkError(statement.execute(), kExecuteFailure);
}

}  // namespace nc
