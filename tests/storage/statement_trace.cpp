/*
 * Attaches a statement callback to each SQLite connection opened while a StatementTrace exists and
 * collects the SQL texts in one process-wide list. The queries of the class work on copies of that
 * list, and a one-time action can be tied to an exact text. One mutex guards the list, the flag
 * and the action.
 */
#include "tests/storage/statement_trace.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace qvtest {
namespace {

std::mutex traceMutex;
bool tracing = false;
std::vector<std::string> traced;
std::string actionSql;
std::function<void()> action;

int onStatement(unsigned type, void* /*context*/, void* /*statement*/, void* sql)
{
    if (type != SQLITE_TRACE_STMT || sql == nullptr) return 0;
    std::function<void()> due;
    {
        std::lock_guard lock(traceMutex);
        // A connection can outlive the trace and still call this, so the flag decides whether
        // anything is recorded.
        if (!tracing) return 0;
        traced.emplace_back(static_cast<const char*>(sql));
        if (action && traced.back() == actionSql) due = std::exchange(action, nullptr);
    }
    // This runs after the lock is released: SQL run by the action on a traced connection comes
    // back into this function, which would otherwise lock the same mutex twice.
    if (due) due();
    return 0;
}

int traceConnection(sqlite3* db, const char** /*error*/, const void* /*api*/)
{
    return sqlite3_trace_v2(db, SQLITE_TRACE_STMT, onStatement, nullptr);
}

void (*entryPoint())()
{
    return reinterpret_cast<void (*)()>(traceConnection);
}

}  // namespace

StatementTrace::StatementTrace()
{
    {
        std::lock_guard lock(traceMutex);
        traced.clear();
        tracing = true;
    }
    sqlite3_auto_extension(entryPoint());
}

StatementTrace::~StatementTrace()
{
    sqlite3_cancel_auto_extension(entryPoint());
    std::lock_guard lock(traceMutex);
    tracing = false;
    traced.clear();
    action = nullptr;
}

std::vector<std::string> StatementTrace::statements() const
{
    std::lock_guard lock(traceMutex);
    return traced;
}

std::size_t StatementTrace::count(const std::string& sql) const
{
    // The copy is taken under the lock, and the counting then needs none.
    const auto all = statements();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), sql));
}

bool StatementTrace::mentions(const std::string& text) const
{
    const auto all = statements();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& s) { return s.find(text) != std::string::npos; });
}

void StatementTrace::beforeStatement(const std::string& sql, std::function<void()> run)
{
    std::lock_guard lock(traceMutex);
    actionSql = sql;
    action = std::move(run);
}

}  // namespace qvtest
