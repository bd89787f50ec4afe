/*
 * Hooks an authorizer callback into each SQLite connection opened while a SqliteAuthorizer exists,
 * using SQLite's automatic extensions. The callback counts requests, denies one chosen name and
 * fires a one-time action on BEGIN. Its settings are process-wide and guarded by one mutex, so two
 * of these objects alive together would overwrite each other's settings.
 */
#include "tests/storage/sqlite_authorizer.h"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <utility>

namespace qvtest {
namespace {

std::mutex authorizerMutex;
std::size_t requestCount = 0;
std::string refusedName;
std::function<void()> beginAction;

bool named(const char* name, const std::string& wanted)
{
    // An empty wanted name matches nothing, so by default no request is refused.
    return name != nullptr && !wanted.empty() && wanted == name;
}

int authorize(void* /*context*/, int action, const char* first, const char* second,
              const char* /*database*/, const char* /*trigger*/)
{
    std::function<void()> runNow;
    int answer = SQLITE_OK;
    {
        std::lock_guard lock(authorizerMutex);
        ++requestCount;
        switch (action) {
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TRIGGER:
            if (named(first, refusedName)) answer = SQLITE_DENY;
            break;
        case SQLITE_PRAGMA:
            if (second != nullptr && named(first, refusedName)) answer = SQLITE_DENY;
            break;
        case SQLITE_TRANSACTION:
            if (first != nullptr && std::strcmp(first, "BEGIN") == 0)
                std::swap(runNow, beginAction);
            break;
        default:
            break;
        }
    }
    // Outside the lock: the action may use connections of its own.
    if (runNow) runNow();
    return answer;
}

int installAuthorizer(sqlite3* db, const char** /*error*/, const void* /*api*/)
{
    return sqlite3_set_authorizer(db, authorize, nullptr);
}

void (*entryPoint())()
{
    // SQLite registers entry points under this plain signature but calls them with the three
    // arguments of installAuthorizer.
    return reinterpret_cast<void (*)()>(installAuthorizer);
}

}  // namespace

SqliteAuthorizer::SqliteAuthorizer()
{
    {
        std::lock_guard lock(authorizerMutex);
        requestCount = 0;
        refusedName.clear();
        beginAction = nullptr;
    }
    sqlite3_auto_extension(entryPoint());
}

SqliteAuthorizer::~SqliteAuthorizer()
{
    // This only stops new connections from being hooked. Those still open keep the callback, which
    // answers SQLITE_OK once the name is cleared.
    sqlite3_cancel_auto_extension(entryPoint());
    std::lock_guard lock(authorizerMutex);
    refusedName.clear();
    beginAction = nullptr;
}

void SqliteAuthorizer::refuse(const std::string& name)
{
    std::lock_guard lock(authorizerMutex);
    refusedName = name;
}

void SqliteAuthorizer::beforeNextBegin(std::function<void()> action)
{
    std::lock_guard lock(authorizerMutex);
    beginAction = std::move(action);
}

std::size_t SqliteAuthorizer::requests() const
{
    std::lock_guard lock(authorizerMutex);
    return requestCount;
}

}  // namespace qvtest
