// The in-tree SQLCipher build writes encrypted files that open only with their key.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

// Opens temporary databases with a key and checks the bytes on disk, the read-back, the refusal of
// another key, and the crypto provider and version the library reports. Both tests get their
// connection from one helper, which applies the key and its settings before a statement touches
// the file. The tests finalize their statements and then close the connection themselves.
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The caller owns the returned connection. The checks are EXPECTs because gtest's ASSERT macros
// cannot be used in a function that returns a value.
sqlite3* openKeyed(const std::string& path, const std::string& key)
{
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              nullptr),
              SQLITE_OK);
    // A wrong key is not noticed here: the call still returns SQLITE_OK, and the error comes with
    // the first read of the file.
    EXPECT_EQ(sqlite3_key(db, key.data(), static_cast<int>(key.size())), SQLITE_OK);
    // The count goes into deriving the key from the passphrase, so it must be the same at every
    // opening of a file and be set before the first access.
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA kdf_iter = '16000';", nullptr, nullptr, nullptr), SQLITE_OK);
    return db;
}

TEST(SqlCipher, KeyedFileIsWrittenReadBackAndRefusedWithWrongKey)
{
    qvtest::TempDir dir;
    const std::string path = dir.file("smoke.db");

    sqlite3* db = openKeyed(path, kKey);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT);"
                           "INSERT INTO t VALUES ('greeting', 'hello');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(db);

    // Nothing of the content is readable in the file itself.
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(bytes.find("hello"), std::string::npos);
    // A plain SQLite file begins with these 15 characters, whereas SQLCipher puts a random salt
    // there.
    EXPECT_NE(bytes.substr(0, 15), "SQLite format 3");

    db = openKeyed(path, kKey);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = 'greeting';", -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The text belongs to the statement, so it is compared before the finalize.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "hello");
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);

    std::string wrongKey = kKey;
    wrongKey[0] = '1';
    db = openKeyed(path, wrongKey);
    // Counting the schema's rows forces a page to be read, which is where the wrong key shows.
    EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr),
              SQLITE_NOTADB);
    sqlite3_close_v2(db);
}

TEST(SqlCipher, UsesTheOpenSslProviderOfSqlCipher4)
{
    qvtest::TempDir dir;
    sqlite3* db = openKeyed(dir.file("v.db"), kKey);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA cipher_provider;", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "openssl");
    sqlite3_finalize(stmt);
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA cipher_version;", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The version text may go on after the number, so only its first five characters are compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))).substr(0, 5),
              "4.5.5");
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
}

}  // namespace
