#include "tools/bench/database_open_timer.h"

#include <stdexcept>

#include "runtime/paths.h"
#include "storage/derived_key_cache.h"
#include "storage/master_key.h"
#include "storage/sqlite_database.h"

namespace qvbench {

std::vector<std::chrono::nanoseconds> timeDatabaseOpens(const std::string& path, int times)
{
    if (!nc::path::fileExists(path)) throw std::runtime_error("no database file " + path);
    std::vector<std::chrono::nanoseconds> spans;
    for (int i = 0; i < times; ++i) {
        // Each open is timed with its key derivation: the module keeps a file's derived key after
        // its first open, so the kept keys are dropped first.
        nc::clearSqlCipherKeys();
        const auto start = std::chrono::steady_clock::now();
        {
            nc::SqliteDatabase database;
            const int opened =
                database.Open(path, nc::SqliteDatabase::OPEN_READWRITE, nc::getMasterKey());
            if (opened != 0)
                throw std::runtime_error("cannot open " + path + " (code " +
                                         std::to_string(opened) + ")");
        }  // closed here: the close belongs to the open
        spans.push_back(std::chrono::steady_clock::now() - start);
    }
    return spans;
}

}  // namespace qvbench
