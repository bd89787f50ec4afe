// Threads opening the same encrypted files at once derive each file's key once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "storage/derived_key_cache.h"
#include "storage/sqlite_database.h"
#include "tests/support/temp_dir.h"

namespace {

using nc::SqliteDatabase;

// Any non-empty passphrase would do here; what matters is that the creating opens and the threads
// all use the same one.
const std::string kKey = "4b227777d4dd1fc61c6f884f48641d02b4d121d3fd328cb08b5531fcacdabf8a";
constexpr int kCreate = SqliteDatabase::OPEN_READWRITE | SqliteDatabase::OPEN_CREATE;

TEST(SqlCipherKeysConcurrency, ThreadsOpeningTheSameFilesDeriveEachOnce)
{
    nc::clearSqlCipherKeys();
    qvtest::TempDir dir;
    const std::vector<std::string> files = {dir.file("a.db"), dir.file("b.db")};
    for (const std::string& file : files) {
        SqliteDatabase db;
        ASSERT_EQ(db.Open(file, kCreate, kKey), 0);
        ASSERT_EQ(db.exec("CREATE TABLE t (v);"), 0);
    }

    // Read after the opens that create the files, so that only derivations caused by the threads
    // are counted.
    const std::uint64_t before = nc::sqlCipherDerivationCount();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                SqliteDatabase db;
                // Neighbouring threads start on different files: thread 0 opens a, b, a, b and
                // thread 1 opens b, a, b, a. Three threads thus ask for each file first, and each
                // file gets 12 of the 24 opens.
                if (db.Open(files[(t + i) % files.size()], kCreate, kKey) != 0) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(nc::sqlCipherDerivationCount() - before, files.size());
    nc::clearSqlCipherKeys();
}

}  // namespace
