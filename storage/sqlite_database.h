// The SQLite layer over the in-tree SQLCipher build: one connection to one encrypted database file
// (nc::SqliteDatabase) and one prepared statement on it (nc::SqliteStatement).
//
// The layer never throws. Every operation returns a program error code: 0 for success (a step's
// SQLITE_ROW and SQLITE_DONE included), 1224 + the SQLite result for anything SQLite reports
// (1229 busy, 1238 cannot open, 1250 not a database, ...), 1046 for a null output or a column
// read without a statement, 1061 for a second Open of one connection. Each SQLite failure writes
// one DEBUG line "SQLite error: <result>"; the SQLite message text is never read.
//
// Both classes are handles: copies share one connection or statement, which is closed or
// finalized when the last copy goes. Each user builds its own connection per operation and uses
// it on one thread; connections of threads and processes meet only in SQLite's file locking,
// where a lock is waited for ten times 40 milliseconds at most (nc::sqliteBusyHandler).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nc {

// Waits 40 milliseconds and asks SQLite to try again, until it has been called ten times for
// the same lock (`count` 0 to 9); then answers 0 and the waiting statement fails with
// SQLITE_BUSY.
int sqliteBusyHandler(void* userData, int count);

// Writes `text` followed by `code` in decimal when the current log level is at least `level`.
void logSqliteError(int level, const std::string& text, int code);

class SqliteStatement;

class SqliteDatabase {
public:
    // The open flags the users pass (SQLite's SQLITE_OPEN_READWRITE and SQLITE_OPEN_CREATE).
    static constexpr int OPEN_READWRITE = 0x00000002;
    static constexpr int OPEN_CREATE = 0x00000004;

    SqliteDatabase();

    // Opens the file with the flags. A non-empty key is handed to SQLCipher as the passphrase,
    // SQLCipher's key derivation is set to 16000 iterations (every other cipher setting keeps
    // SQLCipher 4's default) and "SELECT 1 FROM sqlite_master LIMIT 1" proves that the key fits
    // (1250 when it does not). An existing encrypted file gets its derived key instead of the
    // passphrase, derived once per module life (storage/derived_key_cache.h); when that key does
    // not open the file, the passphrase is tried as above. An empty key opens the file without encryption and issues neither
    // the key, the PRAGMA nor the probe. A connection is never reopened: a second call answers
    // 1061, also after a failed first one, whose handle is kept until the object goes.
    int Open(const std::string& path, int flags, const std::string& key);

    // Executes the SQL text without a callback.
    int exec(const std::string& sql);
    // "BEGIN TRANSACTION;" or "BEGIN IMMEDIATE TRANSACTION;".
    int beginTransaction(bool immediate);
    // "COMMIT TRANSACTION;" or "ROLLBACK TRANSACTION;".
    int endTransaction(bool commit);

    // Reads "PRAGMA <name>;" as a 64-bit integer; the output is 0 unless a row came back. `name`
    // is one of the program's own PRAGMA names, never outside text.
    int getPragma(const std::string& name, long long* value);
    // The schema version: 0 unless the read succeeded.
    int getUserVersion(long long* version);
    int setUserVersion(long long version);

    // "PRAGMA kdf_iter = '16000';"
    static std::string kdfIterPragma();

    class Impl;

private:
    friend class SqliteStatement;
    std::shared_ptr<Impl> impl_;
};

class SqliteStatement {
public:
    SqliteStatement();

    // Finalizes the statement held from before (a failure of that is only logged) and prepares
    // the whole text on the database's connection.
    int prepare(const SqliteDatabase& database, const std::string& sql);

    // Parameters count from 1. Text and blobs are copied by SQLite.
    int bind(int index, const std::string& text);
    int bind(int index, const char* text, int length);
    int bind(int index, const void* blob, int length);
    int bind(int index, int value);
    int bind(int index, long long value);
    int bind(int index, double value);
    int bind(int index, std::nullptr_t);

    // One step: `*done` becomes true when the statement has finished (SQLITE_DONE), false when a
    // row is ready for getColumn. Once done, later steps answer done without calling SQLite.
    int step(bool* done);
    // One step of a statement that returns no rows.
    int execute();

    // Column values as SQLite converts them (a NULL reads as 0, false or empty). Columns count
    // from 0. Without a prepared statement the output is reset and the result is 1046.
    int getColumn(int index, int* value);
    int getColumn(int index, long long* value);
    int getColumn(int index, bool* value);
    int getColumn(int index, std::string* value);
    int getColumn(int index, std::vector<std::uint8_t>& value);

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace nc
