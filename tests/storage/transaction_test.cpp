// nc::runInTransaction on real files: a lock held elsewhere, failing bodies and commits, and the
// one ROLLBACK they get.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "storage/sqlite_database.h"
#include "storage/transaction.h"
#include "tests/storage/statement_trace.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using nc::SqliteDatabase;

// Runs nc::runInTransaction on a keyed SQLite file and checks what reaches the database, what
// exception comes out and which rows remain. The fixture starts a statement trace, opens the
// database under it and creates one small table; the tests then pass in bodies that succeed, throw
// or end the transaction themselves. Results are read over a second connection, so that only
// committed rows count. The trace grows over a whole test, which makes its counts cumulative.
const std::string kTxKey = "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae";
constexpr int kCreateForTransactions = SqliteDatabase::OPEN_READWRITE | SqliteDatabase::OPEN_CREATE;
// Has to match the traced text exactly, semicolon included. The tests that expect a count of 1
// show that it does, which gives the expected count of 0 its weight.
constexpr const char* kRollback = "ROLLBACK TRANSACTION;";

// Not derived from std::exception, so it shows that the rollback does not depend on the type
// thrown. The id tells that the very value thrown has arrived.
struct BodyFailure {
    int id;
};

class Transactions : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The log level outlives a single test, so the previous one is kept and put back in
        // TearDown.
        level_ = nc::logging::exchangeLevel(nc::logging::DEBUG);
        nc::logging::threadLogState().firstLine = false;
        ASSERT_EQ(db_.Open(dir_.file("t.db"), kCreateForTransactions, kTxKey), 0);
        ASSERT_EQ(db_.exec("CREATE TABLE t (v INTEGER);"), 0);
    }
    void TearDown() override { nc::logging::exchangeLevel(level_); }

    // Counts over a connection of its own, because db_ would also see its own uncommitted rows. A
    // failed read normally leaves -1, which no test expects.
    long long rows()
    {
        SqliteDatabase reader;
        long long count = -1;
        EXPECT_EQ(reader.Open(dir_.file("t.db"), kCreateForTransactions, kTxKey), 0);
        nc::SqliteStatement statement;
        bool done = true;
        EXPECT_EQ(statement.prepare(reader, "SELECT count(*) FROM t;"), 0);
        EXPECT_EQ(statement.step(&done), 0);
        EXPECT_EQ(statement.getColumn(0, &count), 0);
        return count;
    }

    // The order of the members matters: they are destroyed from the bottom up, so the connection
    // is closed before the trace ends and the directory goes.
    qvtest::TempDir dir_;
    // Opened after the trace began, so that its statements are recorded.
    qvtest::StatementTrace trace_;
    SqliteDatabase db_;
    int level_ = 0;
};

TEST_F(Transactions, CommittedBodyStays)
{
    const std::size_t before = trace_.statements().size();
    // An ASSERT inside the lambda leaves only the lambda. The body then looks successful and is
    // committed, and the checks after the call have to notice the missing statement.
    nc::runInTransaction<nc::KeyValueDBException>(db_, "", 1137, [&] {
        ASSERT_EQ(db_.exec("INSERT INTO t VALUES (1);"), 0);
        ASSERT_EQ(db_.exec("INSERT INTO t VALUES (2);"), 0);
    });
    const std::vector<std::string> all = trace_.statements();
    const std::vector<std::string> run(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    // The whole sequence is compared, so a ROLLBACK after the commit or a plain BEGIN would fail
    // here.
    EXPECT_EQ(run, (std::vector<std::string>{"BEGIN IMMEDIATE TRANSACTION;",
                                             "INSERT INTO t VALUES (1);",
                                             "INSERT INTO t VALUES (2);", "COMMIT TRANSACTION;"}));
    EXPECT_EQ(rows(), 2);
}

TEST_F(Transactions, LockHeldElsewhereMakesBeginFailWithoutRunningTheBody)
{
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(dir_.file("t.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    // The key has to be set before the first access to the file, and kdf_iter after the key but
    // before that access. Otherwise this connection could not read the file and would never get
    // the lock.
    ASSERT_EQ(sqlite3_key(other, kTxKey.data(), static_cast<int>(kTxKey.size())), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "PRAGMA kdf_iter = '16000'; BEGIN IMMEDIATE;", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(db_.beginTransaction(true), 1229);
    // The failure must not come at once: beginTransaction waits for the lock for a while before it
    // gives up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));

    bool ran = false;
    const auto e = qvtest::raised<nc::DataStoreTableException>([&] {
        nc::runInTransaction<nc::DataStoreTableException>(db_, "users", 1137, [&] { ran = true; });
    });
    // The code is the 1137 passed in, not the 1229 that beginTransaction returned for the same
    // lock.
    EXPECT_EQ(e.getCode(), 1137);
    EXPECT_STREQ(e.what(), "DataStoreTableException: unable to begin transaction on users table");
    EXPECT_FALSE(ran);
    EXPECT_EQ(trace_.count(kRollback), 0u);  // nothing was begun

    sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close_v2(other);
    // The connection goes on once the lock is gone.
    nc::runInTransaction<nc::DataStoreTableException>(db_, "users", 1137, [&] { ran = true; });
    // The flag was still false after the refused attempt, so this run has set it.
    EXPECT_TRUE(ran);
}

TEST_F(Transactions, BeginFailureWithoutTableNameHasNoSuffix)
{
    // SQLite does not nest transactions, so the BEGIN inside runInTransaction fails without a
    // second connection.
    ASSERT_EQ(db_.beginTransaction(false), 0);  // a transaction is already open on the connection
    const auto e = qvtest::raised<nc::KeyValueDBException>([&] {
        nc::runInTransaction<nc::KeyValueDBException>(db_, "", 1137, [] {});
    });
    EXPECT_EQ(e.getCode(), 1137);
    EXPECT_STREQ(e.what(), "KeyValueDBException: unable to begin transaction");
    // The outer transaction can still be ended, so the failed begin has not rolled back work that
    // it did not start.
    EXPECT_EQ(db_.endTransaction(false), 0);
}

TEST_F(Transactions, FailingBodyIsRolledBackOnceAndItsExceptionPassesUnchanged)
{
    try {
        nc::runInTransaction<nc::KeyValueDBException>(db_, "", 1137, [&] {
            ASSERT_EQ(db_.exec("INSERT INTO t VALUES (1);"), 0);
            throw BodyFailure{42};
        });
        // Reached only if the exception was swallowed, which would otherwise go unnoticed.
        ADD_FAILURE() << "the body's exception did not arrive";
    } catch (const BodyFailure& failure) {
        EXPECT_EQ(failure.id, 42);
    }
    EXPECT_EQ(trace_.count(kRollback), 1u);
    EXPECT_EQ(rows(), 0);

    // The component's own exceptions pass the same way.
    const auto e = qvtest::raised<nc::PreferencesException>([&] {
        // The body throws another type than the template argument. It is not converted: its own
        // text and its code 1225 arrive, not 1137.
        nc::runInTransaction<nc::KeyValueDBException>(db_, "", 1137, [&] {
            ASSERT_EQ(db_.exec("INSERT INTO t VALUES (1);"), 0);
            throw nc::PreferencesException(1225, "unable to prepare statement");
        });
    });
    EXPECT_STREQ(e.what(), "PreferencesException: unable to prepare statement");
    EXPECT_EQ(e.getCode(), 1225);
    EXPECT_EQ(trace_.count(kRollback), 2u);
    EXPECT_EQ(rows(), 0);
}

TEST_F(Transactions, FailingCommitIsRolledBack)
{
    // A deferred foreign key is checked at the commit, which then fails.
    ASSERT_EQ(db_.exec("PRAGMA foreign_keys = ON;"
                       "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
                       "CREATE TABLE child (p REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"),
              0);
    const auto e = qvtest::raised<nc::DataStoreTableException>([&] {
        nc::runInTransaction<nc::DataStoreTableException>(db_, "child", 1137, [&] {
            ASSERT_EQ(db_.exec("INSERT INTO t VALUES (1);"), 0);
            // No parent has the id 5. The insert still succeeds, as the constraint is deferred,
            // and COMMIT then fails and leaves the transaction open. Without the rollback the row
            // in t would stay pending on the connection.
            ASSERT_EQ(db_.exec("INSERT INTO child VALUES (5);"), 0);
        });
    });
    EXPECT_EQ(e.getCode(), 1137);
    EXPECT_STREQ(e.what(), "DataStoreTableException: unable to end transaction on child table");
    EXPECT_EQ(trace_.count(kRollback), 1u);
    EXPECT_EQ(rows(), 0);
}

TEST_F(Transactions, FailedRollbackIsLoggedAndTheBodysExceptionStillArrives)
{
    qvtest::StderrCapture log;
    try {
        nc::runInTransaction<nc::KeyValueDBException>(db_, "t", 1137, [&] {
            // The later ROLLBACK finds no open transaction and fails. That failure may only be
            // logged, since throwing it would hide the exception of the body.
            ASSERT_EQ(db_.endTransaction(false), 0);  // leaves nothing for the guard to roll back
            throw BodyFailure{7};
        });
        ADD_FAILURE() << "the body's exception did not arrive";
    } catch (const BodyFailure& failure) {
        EXPECT_EQ(failure.id, 7);
    }
    const auto lines = qvtest::logLineTexts(log.text());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "unable to rollback transaction on t table, error: 1137"),
              lines.end())
        << log.text();
}

}  // namespace
