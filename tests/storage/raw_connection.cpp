/*
 * Opens a database file directly through SQLite's C interface and runs the caller's setup SQL on
 * it at once, so a key is in place before other SQL touches the file. Later calls share that one
 * handle until the destructor closes it.
 */
#include "tests/storage/raw_connection.h"

#include <sqlite3.h>

namespace qvtest {

RawConnection::RawConnection(const std::string& path, const std::string& setup)
{
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (!setup.empty()) setupResult_ = exec(setup);
}

RawConnection::~RawConnection() { sqlite3_close_v2(db_); }

int RawConnection::exec(const std::string& sql)
{
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

std::string RawConnection::text(const std::string& sql)
{
    sqlite3_stmt* statement = nullptr;
    std::string value;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr)
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    // Finalizing a null statement does nothing, so this also covers a failed prepare.
    sqlite3_finalize(statement);
    return value;
}

std::string keyedSetup(const std::string& key)
{
    return "PRAGMA key = '" + key + "'; PRAGMA kdf_iter = '16000';";
}

}  // namespace qvtest
