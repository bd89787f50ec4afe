/*
 * Keeps one user's rows of the capabilities table: it creates the schema, reads rows into
 * Capability records and changes them. The row operations share one path: test the user name with
 * requireKey, prepare one of the SQL constants, bind its parameters by position and run it,
 * handing the result codes to checkError, so a failure leaves as an exception. The select
 * statements name their columns in one order, which lets getCapabilityFromCursor decode a row of
 * any of them. SetCapabilitiesList is built from the list, remove and insert operations, run
 * inside one transaction.
 */
#include "storage/capabilities_table.h"

#include <algorithm>
#include <utility>

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "runtime/scope_trace.h"
#include "storage/transaction.h"

namespace nc {
namespace {

// The NOCASE collation sits on the username column itself, so the plain "username=?" conditions
// below ignore ASCII case without saying so. A last_time_used of 0 stands for "not used yet";
// kSelectLastUsed depends on that.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS capabilities (id INTEGER PRIMARY KEY, capability_id TEXT NOT NULL, "
    "username TEXT NOT NULL COLLATE NOCASE, name TEXT NOT NULL, type TEXT NOT NULL, token_type "
    "TEXT NOT NULL, counter INTEGER DEFAULT 0, used_times INTEGER DEFAULT 0, last_time_used "
    "INTEGER DEFAULT 0, last_domain_used TEXT COLLATE NOCASE);";
// The index takes over the collation of the username column, so "Ann" and "ann" with the same id
// and type collide. This index is what turns a second insert of the same method into an error.
constexpr const char* kCreateIndex =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_capabilities ON capabilities (capability_id, username, "
    "type);";
// SQLite looks up the table oath when the trigger fires, not when it is created. The schema can
// therefore be set up before oath exists, but deleting a capability row fails while that table is
// missing.
constexpr const char* kCreateDeleteTrigger =
    "CREATE TRIGGER IF NOT EXISTS tr_capabilities_delete AFTER DELETE ON capabilities BEGIN DELETE "
    "FROM oath WHERE capability_id=old.capability_id; END;";

// The column order is a contract with getCapabilityFromCursor, which reads by position:
// capability_id is column 1, last_domain_used column 9. A column added or moved here must change
// in the other selects and in that method as well.
constexpr const char* kSelectAll =
    "SELECT id, capability_id, username, name, type, token_type, counter, used_times, "
    "last_time_used, last_domain_used FROM capabilities WHERE username=?;";
constexpr const char* kSelectOfType =
    "SELECT id, capability_id, username, name, type, token_type, counter, used_times, "
    "last_time_used, last_domain_used FROM capabilities WHERE username=? AND type=?;";
// With last uses of 0, 1700000000 and 1700000500 the row of 1700000500 is returned. The times are
// whole seconds, so two methods used within the same second tie, and the statement does not settle
// which one comes first.
constexpr const char* kSelectLastUsed =
    "SELECT id, capability_id, username, name, type, token_type, counter, used_times, "
    "last_time_used, last_domain_used FROM capabilities WHERE username=? AND last_time_used <> 0 "
    "ORDER BY last_time_used DESC LIMIT 1;";

// The three figures are literal zeros, so whatever use figures the passed record carries are
// dropped; its last domain, however, is stored.
constexpr const char* kInsert =
    "INSERT INTO capabilities (capability_id, username, name, type, token_type, counter, "
    "used_times, last_time_used, last_domain_used) VALUES(?, ?, ?, ?, ?, 0, 0, 0, ?);";
constexpr const char* kDelete =
    "DELETE FROM capabilities WHERE username=? AND capability_id=? AND type=?;";
// The database does the addition, so the caller's copy of used_times plays no part: a stored 4
// becomes 5 even if the record still says 2. The column counter is left alone, and without a
// matching row nothing changes.
constexpr const char* kRecordUse =
    "UPDATE capabilities SET used_times=used_times+1, last_time_used=?, last_domain_used=? WHERE "
    "username=? AND capability_id=? AND type=?;";

constexpr const char* kKeyName = "username";
constexpr const char* kTableName = "capabilities";
// Converts ticks to whole seconds by integer division, which drops the fraction: 25,000,000 ticks
// give 2.
constexpr std::int64_t kTicksPerSecond = 10'000'000;

// Two capabilities are the same stored row when id and type are equal, byte for byte.
bool sameCapability(const Capability& a, const Capability& b)
{
    // The user name is not compared because both lists belong to the table's one user. Comparing
    // bytes agrees with the default collation of the two columns, so a method judged absent here
    // does not collide in the unique index over letter case.
    return a.id == b.id && a.type == b.type;
}

bool holds(const std::vector<Capability>& list, const Capability& capability)
{
    return std::any_of(list.begin(), list.end(),
                       [&](const Capability& c) { return sameCapability(c, capability); });
}

// Seconds since 1970-01-01 UTC by the system clock.
long long currentTimeSeconds() { return logging::nowTicks() / kTicksPerSecond; }

}  // namespace

// The name is stored untested; the row operations test it on every call, while createSchema works
// without it.
CapabilitiesTable::CapabilitiesTable(const DataStore& store, std::string username)
    : DataStoreTable(store), username_(std::move(username))
{
}

void CapabilitiesTable::createSchema()
{
    // The table has to come first, since SQLite refuses an index or a trigger on a table that does
    // not exist. IF NOT EXISTS keeps objects that are already there, also when their definition
    // differs from the one above.
    createObject(kCreateTable, "unable to create capabilites table");
    createObject(kCreateIndex, "unable to create capabilites table index");
    createObject(kCreateDeleteTrigger, "unable to create capabilites table delete trigger");
}

// Expects a statement whose last step delivered a row. Result columns count from 0, unlike bind
// parameters, which count from 1; columns 0 (row id) and 2 (user name) are skipped because the
// record has no place for them.
Capability CapabilitiesTable::getCapabilityFromCursor(SqliteStatement& statement)
{
    std::string id, name, type, tokenType, lastDomainUsed;
    long long counter = 0, usedTimes = 0, lastTimeUsed = 0;
    checkError(statement.getColumn(1, &id), "unable to get id value");
    checkError(statement.getColumn(3, &name), "unable to get name value");
    checkError(statement.getColumn(4, &type), "unable to get type value");
    checkError(statement.getColumn(5, &tokenType), "unable to get token_type value");
    checkError(statement.getColumn(6, &counter), "unable to get counter value");
    checkError(statement.getColumn(7, &usedTimes), "unable to get times_used value");
    checkError(statement.getColumn(8, &lastTimeUsed), "unable to get ts value");
    checkError(statement.getColumn(9, &lastDomainUsed), "unable to get ldu value");
    // The record turns an "oath" method without a token type into "totp"; the row stays as it is.
    return Capability(std::move(id), std::move(name), std::move(type), std::move(tokenType),
                      counter, usedTimes, lastTimeUsed, std::move(lastDomainUsed));
}

std::vector<Capability> CapabilitiesTable::GetCapabilitiesList(const std::string& type)
{
    QV_TRACE(logging::DEBUG);
    requireKey(username_, kKeyName);
    SqliteStatement statement = prepare(type.empty() ? kSelectAll : kSelectOfType);
    checkError(statement.bind(1, username_),
               "unable to bind username parameter on capabilites table");
    // This must stay the same test as the one that chose the SQL: kSelectAll has a single
    // placeholder, and binding a second one would be a range error.
    if (!type.empty())
        checkError(statement.bind(2, type), "unable to bind type parameter on capabilites table");
    std::vector<Capability> capabilities;
    // The end of the rows is reported through `done`, not as an error, so a user without rows gets
    // an empty list.
    for (;;) {
        bool done = false;
        checkError(statement.step(&done), "unable to execute statement on capabilites table");
        if (done) break;
        capabilities.push_back(getCapabilityFromCursor(statement));
    }
    return capabilities;
}

Capability CapabilitiesTable::GetLastUsedCapability()
{
    requireKey(username_, kKeyName);
    SqliteStatement statement = prepare(kSelectLastUsed);
    checkError(statement.bind(1, username_),
               "unable to bind username parameter on capailities table");
    bool done = false;
    checkError(statement.step(&done), "unable to execute statement capailities table");
    // The query yields at most one row, so one step decides: done at once means that no row has a
    // non-zero last use.
    if (done) throw DataStoreTableException(err::QV_ENOTFOUND, "last used capability not found");
    return getCapabilityFromCursor(statement);
}

void CapabilitiesTable::SetCapability(const Capability& capability)
{
    QV_TRACE(logging::TRACE);
    requireKey(username_, kKeyName);
    SqliteStatement statement = prepare(kInsert);
    checkError(statement.bind(1, capability.id),
               "unable to bind capability_id parameter on capabilites table");
    checkError(statement.bind(2, username_),
               "unable to bind username parameter on capabilites table");
    checkError(statement.bind(3, capability.name),
               "unable to bind name parameter on capabilites table");
    checkError(statement.bind(4, capability.type),
               "unable to bind type parameter on capabilites table");
    checkError(statement.bind(5, capability.token_type),
               "unable to bind token_type parameter on capabilites table");
    checkError(statement.bind(6, capability.last_domain_used),
               "unable to bind last_domain_used parameter on capabilites table");
    checkError(statement.execute(), "unable execute statement on cabapilities table");
}

void CapabilitiesTable::RemoveCapability(const Capability& capability)
{
    QV_TRACE(logging::TRACE);
    requireKey(username_, kKeyName);
    SqliteStatement statement = prepare(kDelete);
    checkError(statement.bind(1, username_),
               "unable to bind username parameter on cabapilities table");
    checkError(statement.bind(2, capability.id),
               "unable to bind capability_id parameter on cabapilities table");
    checkError(statement.bind(3, capability.type),
               "unable to bind type parameter on cabapilities table");
    checkError(statement.execute(), "unable execute statement on cabapilities table");
}

void CapabilitiesTable::SetCapabilityUsed(const Capability& capability, const std::string& domain)
{
    requireKey(username_, kKeyName);
    SqliteStatement statement = prepare(kRecordUse);
    // The parameters follow the statement's order, in which the SET values precede the key
    // columns; the user name is therefore number 3 here, not 1.
    checkError(statement.bind(1, currentTimeSeconds()),
               "unable to bind last_time_used parameter on capabilities table");
    checkError(statement.bind(2, domain),
               "unable to bind last_domain_used parameter on capabilities table");
    checkError(statement.bind(3, username_),
               "unable to bind username parameter on capabilities table");
    checkError(statement.bind(4, capability.id),
               "unable to bind capability_id parameter on capabilities table");
    checkError(statement.bind(5, capability.type),
               "unable to bind type parameter on capabilities table");
    checkError(statement.execute(), "unable to execute statement on capabilities table");
}

void CapabilitiesTable::SetCapabilitiesList(const std::vector<Capability>& capabilities)
{
    QV_TRACE(logging::DEBUG);
    requireKey(username_, kKeyName);
    runInTransaction<DataStoreTableException>(database(), kTableName, err::QV_EFAIL, [&] {
        // Both passes compare with the rows as they were read here, not as they change.
        const std::vector<Capability> stored = GetCapabilitiesList("");
        // With A and B stored and B and C in the list, this pass removes A and the next inserts C,
        // while B is skipped by both. An empty list removes every stored row of the user.
        for (const Capability& capability : stored)
            if (!holds(capabilities, capability)) RemoveCapability(capability);
        // A new capability that occurs twice in the list passes this test both times, because
        // `stored` does not grow. The second insert then breaks the unique index and the whole
        // replacement fails.
        for (const Capability& capability : capabilities)
            if (!holds(stored, capability)) SetCapability(capability);
    });
}

}  // namespace nc
