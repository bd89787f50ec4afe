// The derived keys of the encrypted files: a file opened with its derived key is the same file as
// one opened with the passphrase, each file's key is derived once, and what does not fit the cache
// (a re-created file, another passphrase, a plain file) is opened as the passphrase alone would.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "runtime/log.h"
#include "storage/derived_key_cache.h"
#include "storage/sqlite_database.h"
#include "tests/storage/raw_connection.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using nc::SqliteDatabase;
using nc::SqliteStatement;
using qvtest::RawConnection;

const std::string kKey = "4b227777d4dd1fc61c6f884f48641d02b4d121d3fd328cb08b5531fcacdabf8a";
const std::string kOtherKey = "ef2d127de37b942baad06145e54b0c619a1f22327b2ebbcfbec78f5564afe39d";
constexpr int kCreate = SqliteDatabase::OPEN_READWRITE | SqliteDatabase::OPEN_CREATE;

class SqlCipherKeys : public testing::Test {
protected:
    void SetUp() override { nc::clearSqlCipherKeys(); }
    void TearDown() override { nc::clearSqlCipherKeys(); }

    std::string path(const char* name = "test.db") const { return dir_.file(name); }

    // Derivations during `action`.
    template <typename Action>
    std::uint64_t derivationsOf(Action action)
    {
        const std::uint64_t before = nc::sqlCipherDerivationCount();
        action();
        return nc::sqlCipherDerivationCount() - before;
    }

    // Opens the file through the storage layer and runs `sql`; the open's code.
    static int openAndRun(const std::string& file, const std::string& key, const std::string& sql = "")
    {
        SqliteDatabase db;
        const int opened = db.Open(file, kCreate, key);
        if (opened == 0 && !sql.empty()) EXPECT_EQ(db.exec(sql), 0) << sql;
        return opened;
    }

    static std::string count(const std::string& file, const std::string& key)
    {
        SqliteDatabase db;
        if (db.Open(file, kCreate, key) != 0) return "open failed";
        SqliteStatement statement;
        if (statement.prepare(db, "SELECT count(*) FROM t;") != 0) return "no table";
        bool done = true;
        std::string value;
        if (statement.step(&done) != 0 || done || statement.getColumn(0, &value) != 0) return "no row";
        return value;
    }

    static nc::SqlCipherSalt saltOf(const std::string& file)
    {
        nc::SqlCipherSalt salt{};
        std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(salt.data()), salt.size());
        return salt;
    }

    qvtest::TempDir dir_;
};

TEST_F(SqlCipherKeys, AFileKeyedEitherWayIsTheSameFile)
{
    // Written by another program with the passphrase, read and extended through the derived key.
    {
        RawConnection installer(path("theirs.db"), qvtest::keyedSetup(kKey));
        ASSERT_EQ(installer.exec("CREATE TABLE t (v); INSERT INTO t VALUES (1);"), SQLITE_OK);
    }
    EXPECT_EQ(derivationsOf([&] { EXPECT_EQ(openAndRun(path("theirs.db"), kKey, "INSERT INTO t VALUES (2);"), 0); }), 1u);
    EXPECT_EQ(derivationsOf([&] { EXPECT_EQ(count(path("theirs.db"), kKey), "2"); }), 0u)
        << "the second open takes the kept key";
    {
        RawConnection installer(path("theirs.db"), qvtest::keyedSetup(kKey));
        EXPECT_EQ(installer.text("SELECT count(*) FROM t;"), "2");
    }

    // Made by the storage layer, and its derived key opens it in another program too.
    ASSERT_EQ(openAndRun(path("ours.db"), kKey, "CREATE TABLE t (v); INSERT INTO t VALUES (1);"), 0);
    ASSERT_EQ(openAndRun(path("ours.db"), kKey, "INSERT INTO t VALUES (2);"), 0);
    const nc::SecureBuffer rawKey = nc::sqlCipherRawKey(kKey, saltOf(path("ours.db")));
    ASSERT_EQ(rawKey.size(), 99u);
    for (const std::string& setup :
         {qvtest::keyedSetup(kKey), "PRAGMA key = \"" + std::string(rawKey.view()) + "\";"}) {
        RawConnection other(path("ours.db"), setup);
        EXPECT_EQ(other.text("SELECT count(*) FROM t;"), "2") << "the passphrase and the raw key open the same file";
    }
}

TEST_F(SqlCipherKeys, EachFileIsDerivedOnceAndARecreatedFileAgain)
{
    ASSERT_EQ(openAndRun(path(), kKey, "CREATE TABLE t (v); INSERT INTO t VALUES (1);"), 0);
    EXPECT_EQ(derivationsOf([&] {
                  for (int i = 0; i < 5; ++i) EXPECT_EQ(count(path(), kKey), "1");
              }),
              1u);

    // The file made again has a salt of its own: its key is derived anew and reads its rows.
    std::remove(path().c_str());
    ASSERT_EQ(openAndRun(path(), kKey, "CREATE TABLE t (v); INSERT INTO t VALUES (1), (2), (3);"), 0);
    EXPECT_EQ(derivationsOf([&] {
                  for (int i = 0; i < 3; ++i) EXPECT_EQ(count(path(), kKey), "3");
              }),
              1u);
}

TEST_F(SqlCipherKeys, WhatTheCacheCannotOpenIsAnsweredAsThePassphraseAlone)
{
    ASSERT_EQ(openAndRun(path(), kKey, "CREATE TABLE t (v);"), 0);
    {
        RawConnection plain(path("plain.db"), "");
        ASSERT_EQ(plain.exec("CREATE TABLE t (v);"), SQLITE_OK);
    }
    std::ofstream(path("text.txt")) << "some text of a file that is no database at all";

    const struct {
        const char* what;
        std::string file;
        std::string key;
        int expected;
    } cases[] = {
        {"another passphrase", path(), kOtherKey, 1250},
        {"a plain SQLite file", path("plain.db"), kKey, 1250},
        {"a text file", path("text.txt"), kKey, 1250},
        {"the plain file without a key", path("plain.db"), "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(openAndRun(c.file, c.key), c.expected) << c.what;
        EXPECT_EQ(openAndRun(c.file, c.key), c.expected) << c.what << ", again";
    }
    EXPECT_EQ(count(path(), kKey), "0") << "the right passphrase still opens the file";
}

TEST_F(SqlCipherKeys, NeitherThePassphraseNorTheKeyIsLogged)
{
    const int level = nc::logging::exchangeLevel(nc::logging::TRACE);
    qvtest::StderrCapture log;
    ASSERT_EQ(openAndRun(path(), kKey, "CREATE TABLE t (v);"), 0);
    ASSERT_EQ(openAndRun(path(), kKey), 0);
    EXPECT_EQ(openAndRun(path(), kOtherKey), 1250);
    const std::string rawKey(nc::sqlCipherRawKey(kKey, saltOf(path())).view());
    const std::string text = log.text();
    nc::logging::exchangeLevel(level);
    EXPECT_NE(text.find("nc::SqliteDatabase::Impl::Open"), std::string::npos) << "the log was captured";
    for (const std::string& secret : {kKey, kOtherKey, rawKey.substr(2, 64)})
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

}  // namespace
