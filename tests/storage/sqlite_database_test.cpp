// The SQLite layer on real SQLCipher files: opening with and without a key, the file format the
// installer shares, statements, PRAGMAs and the busy wait.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "storage/sqlite_database.h"
#include "tests/storage/raw_connection.h"
#include "tests/storage/statement_trace.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using nc::SqliteDatabase;
using nc::SqliteStatement;
using qvtest::RawConnection;

const std::string kKey = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The two flags together are 6, the number the logged open shows.
constexpr int kCreate = SqliteDatabase::OPEN_READWRITE | SqliteDatabase::OPEN_CREATE;

std::string fileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// Reads column `index` with every getColumn overload into outputs that hold something first;
// each read must give `code` and leave 0, false or empty behind.
void expectEmptyReads(SqliteStatement& statement, int index, int code)
{
    // The outputs start with values other than the expected ones, so a read that returns without
    // touching its output fails the checks below.
    int i = 9;
    long long l = 9;
    bool flag = true;
    std::string s = "x";
    std::vector<std::uint8_t> b = {9};
    EXPECT_EQ(statement.getColumn(index, &i), code);
    EXPECT_EQ(statement.getColumn(index, &l), code);
    EXPECT_EQ(statement.getColumn(index, &flag), code);
    EXPECT_EQ(statement.getColumn(index, &s), code);
    EXPECT_EQ(statement.getColumn(index, b), code);
    EXPECT_EQ(i, 0);
    EXPECT_EQ(l, 0);
    EXPECT_FALSE(flag);
    EXPECT_TRUE(s.empty());
    EXPECT_TRUE(b.empty());
}

std::string keyPragma(const std::string& key) { return "PRAGMA key = '" + key + "';"; }

class SqliteLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The level is raised so that the open and the SQLite errors reach the captured log. It is
        // a process-wide setting, so the old level is kept and put back in TearDown.
        level_ = nc::logging::exchangeLevel(nc::logging::DEBUG);
        nc::logging::threadLogState().firstLine = false;
    }
    void TearDown() override { nc::logging::exchangeLevel(level_); }

    std::string path(const char* name = "test.db") const { return dir_.file(name); }

    qvtest::TempDir dir_;
    int level_ = 0;
};

TEST_F(SqliteLayer, OpenKeysTheFileWithSixteenThousandIterationsAndProbesIt)
{
    qvtest::StderrCapture log;
    // The trace must exist before the open, because it attaches to a connection only while that
    // connection is being opened.
    qvtest::StatementTrace trace;
    SqliteDatabase db;
    ASSERT_EQ(db.Open(path(), kCreate, kKey), 0);
    EXPECT_EQ(trace.statements(), (std::vector<std::string>{"PRAGMA kdf_iter = '16000';",
                                                            "SELECT 1 FROM sqlite_master LIMIT 1"}));
    EXPECT_EQ(SqliteDatabase::kdfIterPragma(), "PRAGMA kdf_iter = '16000';");

    // The trace of the open names the file, never the key.
    const std::string text = log.text();
    EXPECT_NE(text.find("> nc::SqliteDatabase::Impl::Open(path=" + path() + ", flags=6)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(kKey), std::string::npos);
    EXPECT_FALSE(trace.mentions(kKey));
}

TEST_F(SqliteLayer, SecondOpenOfOneConnectionIsRefusedAndTheFirstStaysUsable)
{
    SqliteDatabase db;
    ASSERT_EQ(db.Open(path(), kCreate, kKey), 0);
    // The refusal comes before the second path is touched: other.db is not created, and the
    // statements below still run on the first file.
    EXPECT_EQ(db.Open(path("other.db"), kCreate, kKey), 1061);
    EXPECT_FALSE(exists(path("other.db")));
    EXPECT_EQ(db.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7);"), 0);
    SqliteStatement statement;
    ASSERT_EQ(statement.prepare(db, "SELECT v FROM t;"), 0);
    bool done = true;
    ASSERT_EQ(statement.step(&done), 0);
    int value = 0;
    EXPECT_EQ(statement.getColumn(0, &value), 0);
    EXPECT_EQ(value, 7);
}

TEST_F(SqliteLayer, FailedOpensReportTheSqliteResult)
{
    {
        // The inner block closes this connection before the module opens the file. The file is a
        // valid database under another key, so it can only fail on the key.
        RawConnection other(path("other-key.db"), keyPragma(std::string(64, 'a')));
        ASSERT_EQ(other.exec("PRAGMA kdf_iter = '16000'; CREATE TABLE t (v);"), SQLITE_OK);
    }
    std::ofstream(path("plain.txt")) << "this is not a database, just some text of a file";

    const struct {
        const char* name;
        int flags;
        int expected;
        const char* logLine;
    } cases[] = {
        {"missing.db", SqliteDatabase::OPEN_READWRITE, 1238, "SQLite error: 14"},
        {"other-key.db", kCreate, 1250, "SQLite error: 26"},
        {"plain.txt", kCreate, 1250, "SQLite error: 26"},
    };
    for (const auto& c : cases) {
        qvtest::StderrCapture log;
        SqliteDatabase db;
        // The codes are 1224 plus the SQLite result: 14 (cannot open) gives 1238, and 26 (not a
        // database) gives 1250. A wrong key and a plain text file cannot be told apart, because
        // neither decrypts to a valid first page.
        EXPECT_EQ(db.Open(path(c.name), c.flags, kKey), c.expected) << c.name;
        EXPECT_NE(log.text().find(c.logLine), std::string::npos) << c.name << log.text();
        // Once a handle is held there is no second try on the same object.
        EXPECT_EQ(db.Open(path(c.name), c.flags, kKey), 1061) << c.name;
    }
    // Opening without the create flag must not leave an empty file behind.
    EXPECT_FALSE(exists(path("missing.db")));

    // A missing file is created by flags 6, and the probe passes on the empty database.
    SqliteDatabase created;
    EXPECT_EQ(created.Open(path("missing.db"), kCreate, kKey), 0);
}

TEST_F(SqliteLayer, EmptyKeyOpensWithoutEncryption)
{
    qvtest::StatementTrace trace;
    {
        SqliteDatabase db;
        ASSERT_EQ(db.Open(path(), kCreate, ""), 0);
        EXPECT_TRUE(trace.statements().empty());
        ASSERT_EQ(db.exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('visible');"), 0);
    }
    const std::string bytes = fileBytes(path());
    // The explicit length of 16 keeps the zero byte that ends SQLite's file header. Finding the
    // header and the inserted text in the raw bytes shows that nothing was encrypted.
    EXPECT_EQ(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_NE(bytes.find("visible"), std::string::npos);
}

TEST_F(SqliteLayer, FilesOfTheInstallerFormatOpenBothWays)
{
    // Written by another program with the passphrase, 16000 iterations and SQLCipher 4's
    // defaults for everything else.
    {
        RawConnection installer(path("installer.db"), keyPragma(kKey) + "PRAGMA kdf_iter = 16000;");
        ASSERT_EQ(installer.exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('from installer');"),
                  SQLITE_OK);
    }
    {
        SqliteDatabase db;
        // Opened without the create flag, so success means that the installer's own file was found
        // and read.
        ASSERT_EQ(db.Open(path("installer.db"), SqliteDatabase::OPEN_READWRITE, kKey), 0);
        EXPECT_EQ(db.exec("INSERT INTO t VALUES ('from module');"), 0);
    }
    // What the module wrote opens with every SQLCipher 4 default spelled out.
    const std::string sqlCipher4 = keyPragma(kKey) +
                                   "PRAGMA cipher_page_size = 4096; PRAGMA kdf_iter = 16000;"
                                   "PRAGMA cipher_hmac_algorithm = HMAC_SHA512;"
                                   "PRAGMA cipher_kdf_algorithm = PBKDF2_HMAC_SHA512;";
    RawConnection reader(path("installer.db"), sqlCipher4);
    ASSERT_EQ(reader.setupResult(), SQLITE_OK);
    EXPECT_EQ(reader.text("SELECT group_concat(v, '|') FROM t;"), "from installer|from module");

    // The iteration count is part of the format: another count does not open the file.
    RawConnection otherIterations(path("installer.db"), keyPragma(kKey) + "PRAGMA kdf_iter = 15999;");
    // The wrong count shows only at the first read: setting it succeeds, but it derives another
    // key, and the first page then fails to decrypt.
    EXPECT_EQ(otherIterations.exec("SELECT count(*) FROM sqlite_master;"), SQLITE_NOTADB);
}

TEST_F(SqliteLayer, StatementsStepBindAndReadColumns)
{
    SqliteDatabase db;
    ASSERT_EQ(db.Open(path(), kCreate, kKey), 0);
    ASSERT_EQ(db.exec("CREATE TABLE t (i, l, d, s, b, n);"), 0);

    SqliteStatement insert;
    ASSERT_EQ(insert.prepare(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?);"), 0);
    // The length is given because the text holds a zero byte in the middle; it must come back as
    // three characters and not be cut to "a".
    const std::string textWithZero("a\0b", 3);
    const std::uint8_t blob[] = {0, 1, 254, 255};
    // Parameters are numbered from 1, while the columns read further down are numbered from 0.
    EXPECT_EQ(insert.bind(1, -5), 0);
    EXPECT_EQ(insert.bind(2, 1LL << 40), 0);
    EXPECT_EQ(insert.bind(3, 2.5), 0);
    EXPECT_EQ(insert.bind(4, textWithZero), 0);
    EXPECT_EQ(insert.bind(5, static_cast<const void*>(blob), 4), 0);
    EXPECT_EQ(insert.bind(6, nullptr), 0);
    // The statement has six parameters, so the seventh is out of range: 1224 + 25 = 1249. The
    // failed bind does not spoil the six values bound before it.
    EXPECT_EQ(insert.bind(7, 1), 1249);  // SQLITE_RANGE
    bool done = false;
    ASSERT_EQ(insert.step(&done), 0);
    EXPECT_TRUE(done);
    // Done stays done: SQLite is not asked again, so nothing is inserted twice.
    EXPECT_EQ(insert.step(&done), 0);
    EXPECT_TRUE(done);
    // Executing a finished statement is also a success that does nothing.
    EXPECT_EQ(insert.execute(), 0);

    SqliteStatement select;
    // The window count puts the total number of rows beside the values, so one row read also
    // proves that the repeated steps above inserted nothing more.
    ASSERT_EQ(select.prepare(db, "SELECT i, l, d, s, b, n, count(*) OVER () FROM t;"), 0);
    ASSERT_EQ(select.step(&done), 0);
    ASSERT_FALSE(done);
    int i = 0, rows = 0;
    long long l = 0;
    bool flag = false;
    std::string s;
    std::vector<std::uint8_t> b;
    EXPECT_EQ(select.getColumn(0, &i), 0);
    EXPECT_EQ(select.getColumn(1, &l), 0);
    EXPECT_EQ(select.getColumn(3, &s), 0);
    EXPECT_EQ(select.getColumn(4, b), 0);
    EXPECT_EQ(select.getColumn(6, &rows), 0);
    EXPECT_EQ(i, -5);
    EXPECT_EQ(l, 1LL << 40);
    EXPECT_EQ(s, textWithZero);
    EXPECT_EQ(b, std::vector<std::uint8_t>(blob, blob + 4));
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(select.getColumn(0, &flag), 0);
    // A number other than zero reads as true, here -5.
    EXPECT_TRUE(flag);

    // A NULL column reads as 0, false or empty.
    expectEmptyReads(select, 5, 0);

    // The single row has been read, so this step finds the end of the result.
    ASSERT_EQ(select.step(&done), 0);
    EXPECT_TRUE(done);
    // A new text starts again with done cleared.
    ASSERT_EQ(select.prepare(db, "SELECT s FROM t;"), 0);
    ASSERT_EQ(select.step(&done), 0);
    EXPECT_FALSE(done);

    // A failing statement reports 1224 + its result.
    EXPECT_EQ(select.prepare(db, "SELECT nothing FROM nowhere;"), 1225);
    SqliteStatement duplicate;
    ASSERT_EQ(db.exec("CREATE TABLE u (k PRIMARY KEY); INSERT INTO u VALUES (1);"), 0);
    ASSERT_EQ(duplicate.prepare(db, "INSERT INTO u VALUES (1);"), 0);
    // The text prepares without error and fails only when it runs into the existing key: 1224 + 19
    // = 1243.
    EXPECT_EQ(duplicate.execute(), 1243);  // SQLITE_CONSTRAINT
}

TEST_F(SqliteLayer, NullOutputsAndUnpreparedStatements)
{
    SqliteStatement never;
    bool done = false;
    // A null output is reported as 1046 even on a statement that was never prepared; with a valid
    // output the same step gives 1245, so the argument is checked first.
    EXPECT_EQ(never.step(nullptr), 1046);
    EXPECT_EQ(never.getColumn(0, static_cast<int*>(nullptr)), 1046);
    EXPECT_EQ(never.getColumn(0, static_cast<long long*>(nullptr)), 1046);
    EXPECT_EQ(never.getColumn(0, static_cast<bool*>(nullptr)), 1046);
    EXPECT_EQ(never.getColumn(0, static_cast<std::string*>(nullptr)), 1046);
    // Reading without a prepared statement also gives 1046, but the outputs must still be cleared,
    // so a caller who ignores the code sees no stale value.
    expectEmptyReads(never, 0, 1046);
    EXPECT_EQ(never.step(&done), 1245);  // SQLITE_MISUSE: nothing prepared

    // A connection that was never opened runs nothing.
    SqliteDatabase closed;
    EXPECT_EQ(closed.exec("SELECT 1;"), 1245);
    // Preparing on a connection that was never opened fails with the same 1245, which is 1224 +
    // 21.
    EXPECT_EQ(never.prepare(closed, "SELECT 1;"), 1245);
}

TEST_F(SqliteLayer, UserVersionAndPragmas)
{
    SqliteDatabase db;
    ASSERT_EQ(db.Open(path(), kCreate, kKey), 0);
    long long version = 9;
    EXPECT_EQ(db.getUserVersion(&version), 0);
    // A new database has user version 0; the variable started at 9, so the 0 was really written.
    EXPECT_EQ(version, 0);
    EXPECT_EQ(db.setUserVersion(3), 0);
    EXPECT_EQ(db.getUserVersion(&version), 0);
    EXPECT_EQ(version, 3);
    long long pageSize = 0;
    EXPECT_EQ(db.getPragma("page_size", &pageSize), 0);
    EXPECT_EQ(pageSize, 4096);

    qvtest::StatementTrace trace;
    EXPECT_EQ(db.getPragma("user_version", nullptr), 1046);
    EXPECT_EQ(db.getUserVersion(nullptr), 1046);
    EXPECT_TRUE(trace.statements().empty());
}

TEST(SqliteBusyHandler, WaitsTenTimesThenGivesUp)
{
    const auto start = std::chrono::steady_clock::now();
    // SQLite passes the number of earlier calls for the same lock. A result of 1 asks it to try
    // again and 0 makes it give up, so counts 0 to 9 are the ten waits and 10 is the first
    // refusal.
    EXPECT_EQ(nc::sqliteBusyHandler(nullptr, 9), 1);
    // Only a lower bound is checked, as a busy machine may stretch the sleep.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
    EXPECT_EQ(nc::sqliteBusyHandler(nullptr, 10), 0);
    EXPECT_EQ(nc::sqliteBusyHandler(nullptr, 11), 0);
}

}  // namespace
