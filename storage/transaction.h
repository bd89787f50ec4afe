// nc::runInTransaction: runs a change of several statements in one BEGIN IMMEDIATE transaction.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "storage/sqlite_database.h"

namespace nc {

namespace detail {

// Rolls the transaction back when the runner leaves before its commit succeeded. A failed
// ROLLBACK is logged ("unable to rollback transaction" + suffix, with the transaction's error
// code) and never replaces the exception on its way to the caller.
class RollbackGuard {
public:
    RollbackGuard(SqliteDatabase& database, const std::string& suffix, std::int32_t code) noexcept
        : database_(database), suffix_(suffix), code_(code)
    {
    }
    ~RollbackGuard();
    RollbackGuard(const RollbackGuard&) = delete;
    RollbackGuard& operator=(const RollbackGuard&) = delete;

    void committed() noexcept { committed_ = true; }

private:
    SqliteDatabase& database_;
    const std::string& suffix_;
    std::int32_t code_;
    bool committed_ = false;
};

// " on <table> table", or "" without a table name.
std::string transactionSuffix(const std::string& table);

}  // namespace detail

// Runs `body` between "BEGIN IMMEDIATE TRANSACTION;" and "COMMIT TRANSACTION;". A BEGIN that
// fails raises ComponentException(code, "unable to begin transaction" + suffix) without running
// the body; a COMMIT that fails raises it with "unable to end transaction" + suffix. When the body
// or the commit raises, the transaction is rolled back once and the exception reaches the caller
// unchanged. `table` (empty: none) names the table in the suffix " on <table> table".
template <typename ComponentException, typename Body>
void runInTransaction(SqliteDatabase& database, const std::string& table, std::int32_t code,
                      Body&& body)
{
    const std::string suffix = detail::transactionSuffix(table);
    if (database.beginTransaction(true) != 0)
        throw ComponentException(code, "unable to begin transaction" + suffix);
    detail::RollbackGuard guard(database, suffix, code);
    std::forward<Body>(body)();
    if (database.endTransaction(true) != 0)
        throw ComponentException(code, "unable to end transaction" + suffix);
    guard.committed();
}

}  // namespace nc
