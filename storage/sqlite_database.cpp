#include "storage/sqlite_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "runtime/scope_trace.h"
#include "runtime/secure_buffer.h"
#include "storage/derived_key_cache.h"

namespace nc {
namespace {

static_assert(SqliteDatabase::OPEN_READWRITE == SQLITE_OPEN_READWRITE);
static_assert(SqliteDatabase::OPEN_CREATE == SQLITE_OPEN_CREATE);

constexpr int kBusyRetries = 10;
constexpr int kBusyWaitMilliseconds = 40;
constexpr const char* kKdfIterations = "16000";
constexpr const char* kKeyProbe = "SELECT 1 FROM sqlite_master LIMIT 1";

// Logs a SQLite result that is not a success and turns it into a program error code.
int failure(int result)
{
    logSqliteError(logging::DEBUG, "SQLite error: ", result);
    return err::fromSqliteResult(result);
}

int checked(int result) { return result == SQLITE_OK ? 0 : failure(result); }

// The salt in the first bytes of an existing encrypted file; false for a missing, short or empty
// file (SQLCipher makes the salt when it writes the first page) and for a plain SQLite file.
bool readSalt(const std::string& path, SqlCipherSalt* salt)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t read = ::pread(fd, salt->data(), salt->size(), 0);
    ::close(fd);
    static const char kPlainHeader[] = "SQLite format 3";  // with its NUL: 16 bytes
    static_assert(sizeof kPlainHeader == kSqlCipherSaltSize);
    return read == static_cast<ssize_t>(salt->size()) &&
           std::memcmp(salt->data(), kPlainHeader, sizeof kPlainHeader) != 0;
}

// SQLite sets itself up on the first open, in a way that two threads must not run at once: the
// first open of the process does it alone.
void initializeSqliteOnce()
{
    static const int result = sqlite3_initialize();
    (void)result;  // a failure shows again in the open, which initialises once more
}

}  // namespace

int sqliteBusyHandler(void* /*userData*/, int count)
{
    if (count >= kBusyRetries) return 0;
    sqlite3_sleep(kBusyWaitMilliseconds);
    return 1;
}

void logSqliteError(int level, const std::string& text, int code)
{
    logging::write(level, text, code);
}

namespace {

// A derivation is the costly part of an open (PBKDF2, see derived_key_cache.h); the line lets a
// trace show which files paid it. The key itself never reaches the log.
void logKeyDerivation(const std::string& path)
{
    logging::write(logging::TRACE, "Deriving the page key of database file '", path, "'");
}

}  // namespace

// ---- Connection ---------------------------------------------------------------------------------

class SqliteDatabase::Impl {
public:
    Impl() = default;
    ~Impl()
    {
        if (db_ != nullptr) checked(sqlite3_close_v2(db_));
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    int Open(const std::string& path, int flags, const std::string& key);
    sqlite3* handle() const { return db_; }

private:
    // sqlite3_open_v2 with the busy handler; SQLite's result.
    int connect(const std::string& path, int flags);
    // Hands SQLCipher the key (a passphrase or a raw key text), sets the derivation's rounds and
    // proves the key with the probe; SQLite's result, not logged.
    int keyAndProbe(const char* key, std::size_t size);

    sqlite3* db_ = nullptr;
};

int SqliteDatabase::Impl::Open(const std::string& path, int flags, const std::string& key)
{
    // The key stays out of the trace.
    QV_TRACE(logging::DEBUG, "path=", path, ", flags=", flags);
    if (db_ != nullptr) return err::QV_EALREADY;

    initializeSqliteOnce();
    int result = connect(path, flags);
    if (result != SQLITE_OK || key.empty()) return checked(result);

    // An existing encrypted file is opened with its derived key, which the first open of the file
    // in this module's life derives. When the raw key does not open it (a file that is not
    // SQLCipher's, or one of other cipher settings), the passphrase decides, as it would alone.
    // A new file is left to the passphrase: SQLCipher reads its salt only when it first touches a
    // page, so a connection that finds the file blank still reads the salt of another connection
    // that created it meanwhile; a salt fixed at the open would make that file unreadable to it.
    SqlCipherSalt salt;
    if (readSalt(path, &salt)) {
        bool derived = false;
        const SecureBuffer rawKey = sqlCipherRawKey(key, salt, &derived);
        if (derived) logKeyDerivation(path);
        if (!rawKey.empty()) {
            result = keyAndProbe(rawKey.c_str(), rawKey.size());
            // Busy and the like are the file's answer whatever the key.
            if (result != SQLITE_NOTADB) return checked(result);
        }
        forgetSqlCipherKey(key, salt);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        result = connect(path, flags);
        if (result != SQLITE_OK) return checked(result);
    }
    countSqlCipherDerivation();
    logKeyDerivation(path);
    return checked(keyAndProbe(key.data(), key.size()));
}

int SqliteDatabase::Impl::connect(const std::string& path, int flags)
{
    int result = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    if (result == SQLITE_OK) result = sqlite3_busy_handler(db_, sqliteBusyHandler, nullptr);
    return result;
}

int SqliteDatabase::Impl::keyAndProbe(const char* key, std::size_t size)
{
    int result = sqlite3_key(db_, key, static_cast<int>(size));
    if (result == SQLITE_OK)
        result = sqlite3_exec(db_, kdfIterPragma().c_str(), nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) result = sqlite3_exec(db_, kKeyProbe, nullptr, nullptr, nullptr);
    return result;
}

SqliteDatabase::SqliteDatabase() : impl_(std::make_shared<Impl>()) {}

int SqliteDatabase::Open(const std::string& path, int flags, const std::string& key)
{
    return impl_->Open(path, flags, key);
}

int SqliteDatabase::exec(const std::string& sql)
{
    if (impl_->handle() == nullptr) return failure(SQLITE_MISUSE);
    return checked(sqlite3_exec(impl_->handle(), sql.c_str(), nullptr, nullptr, nullptr));
}

int SqliteDatabase::beginTransaction(bool immediate)
{
    return exec(std::string("BEGIN") + (immediate ? " IMMEDIATE" : "") + " TRANSACTION;");
}

int SqliteDatabase::endTransaction(bool commit)
{
    return exec(std::string(commit ? "COMMIT" : "ROLLBACK") + " TRANSACTION;");
}

int SqliteDatabase::getPragma(const std::string& name, long long* value)
{
    if (value == nullptr) return err::QV_EINVAL;
    *value = 0;
    if (impl_->handle() == nullptr) return failure(SQLITE_MISUSE);
    const std::string sql = "PRAGMA " + name + ";";
    sqlite3_stmt* statement = nullptr;
    const int prepared = sqlite3_prepare_v2(impl_->handle(), sql.c_str(), -1, &statement, nullptr);
    if (prepared != SQLITE_OK) return failure(prepared);
    if (sqlite3_step(statement) == SQLITE_ROW) *value = sqlite3_column_int64(statement, 0);
    // The finalize result carries the error of a failed step.
    return checked(sqlite3_finalize(statement));
}

int SqliteDatabase::getUserVersion(long long* version)
{
    if (version == nullptr) return err::QV_EINVAL;
    long long value = 0;
    const int code = getPragma("user_version", &value);
    *version = code == 0 ? value : 0;
    return code;
}

int SqliteDatabase::setUserVersion(long long version)
{
    return exec("PRAGMA user_version = " + std::to_string(version));
}

std::string SqliteDatabase::kdfIterPragma()
{
    char text[64];
    std::snprintf(text, sizeof text, "PRAGMA kdf_iter = '%s';", kKdfIterations);
    return text;
}

// ---- Statement ----------------------------------------------------------------------------------

class SqliteStatement::Impl {
public:
    Impl() = default;
    ~Impl() { finalize(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Finalizes the statement held, logging a failure; the statement is dropped either way.
    void finalize()
    {
        if (statement != nullptr) checked(sqlite3_finalize(statement));
        statement = nullptr;
        done = false;
        database.reset();
    }

    sqlite3_stmt* statement = nullptr;
    bool done = false;
    // Keeps the connection open while the statement lives.
    std::shared_ptr<SqliteDatabase::Impl> database;
};

SqliteStatement::SqliteStatement() : impl_(std::make_shared<Impl>()) {}

int SqliteStatement::prepare(const SqliteDatabase& database, const std::string& sql)
{
    impl_->finalize();
    sqlite3* db = database.impl_->handle();
    if (db == nullptr) return failure(SQLITE_MISUSE);
    impl_->database = database.impl_;
    return checked(sqlite3_prepare_v2(db, sql.c_str(), -1, &impl_->statement, nullptr));
}

int SqliteStatement::bind(int index, const std::string& text)
{
    return bind(index, text.data(), static_cast<int>(text.size()));
}

int SqliteStatement::bind(int index, const char* text, int length)
{
    return checked(sqlite3_bind_text(impl_->statement, index, text, length, SQLITE_TRANSIENT));
}

int SqliteStatement::bind(int index, const void* blob, int length)
{
    return checked(sqlite3_bind_blob(impl_->statement, index, blob, length, SQLITE_TRANSIENT));
}

int SqliteStatement::bind(int index, int value)
{
    return checked(sqlite3_bind_int(impl_->statement, index, value));
}

int SqliteStatement::bind(int index, long long value)
{
    return checked(sqlite3_bind_int64(impl_->statement, index, value));
}

int SqliteStatement::bind(int index, double value)
{
    return checked(sqlite3_bind_double(impl_->statement, index, value));
}

int SqliteStatement::bind(int index, std::nullptr_t)
{
    return checked(sqlite3_bind_null(impl_->statement, index));
}

int SqliteStatement::step(bool* done)
{
    if (done == nullptr) return err::QV_EINVAL;
    if (impl_->done) {
        *done = true;
        return 0;
    }
    const int result = sqlite3_step(impl_->statement);
    *done = false;
    if (result == SQLITE_DONE) {
        impl_->done = true;
        *done = true;
        return 0;
    }
    return result == SQLITE_ROW ? 0 : failure(result);
}

int SqliteStatement::execute()
{
    if (impl_->done) return 0;
    const int result = sqlite3_step(impl_->statement);
    if (result == SQLITE_DONE) impl_->done = true;
    return result == SQLITE_DONE || result == SQLITE_ROW ? 0 : failure(result);
}

int SqliteStatement::getColumn(int index, int* value)
{
    if (value == nullptr) return err::QV_EINVAL;
    *value = 0;
    if (impl_->statement == nullptr) return err::QV_EINVAL;
    *value = sqlite3_column_int(impl_->statement, index);
    return 0;
}

int SqliteStatement::getColumn(int index, long long* value)
{
    if (value == nullptr) return err::QV_EINVAL;
    *value = 0;
    if (impl_->statement == nullptr) return err::QV_EINVAL;
    *value = sqlite3_column_int64(impl_->statement, index);
    return 0;
}

int SqliteStatement::getColumn(int index, bool* value)
{
    if (value == nullptr) return err::QV_EINVAL;
    *value = false;
    if (impl_->statement == nullptr) return err::QV_EINVAL;
    *value = sqlite3_column_int(impl_->statement, index) != 0;
    return 0;
}

int SqliteStatement::getColumn(int index, std::string* value)
{
    if (value == nullptr) return err::QV_EINVAL;
    value->clear();
    if (impl_->statement == nullptr) return err::QV_EINVAL;
    const auto* text = sqlite3_column_text(impl_->statement, index);
    const int bytes = sqlite3_column_bytes(impl_->statement, index);
    if (text != nullptr && bytes > 0)
        value->assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
    return 0;
}

int SqliteStatement::getColumn(int index, std::vector<std::uint8_t>& value)
{
    value.clear();
    if (impl_->statement == nullptr) return err::QV_EINVAL;
    const void* blob = sqlite3_column_blob(impl_->statement, index);
    const int bytes = sqlite3_column_bytes(impl_->statement, index);
    value.resize(bytes > 0 ? static_cast<std::size_t>(bytes) : 0);
    if (blob != nullptr && !value.empty()) std::memcpy(value.data(), blob, value.size());
    return 0;
}

}  // namespace nc
