// nc::DataStoreTable: the base of the data store's table classes. A table object shares the
// connection of the data store it is built over and, where its table has one, holds the key its
// operations filter on; building it does no database work.
//
// Operations raise nc::DataStoreTableException: 1046 for an empty key or no bound user (before any
// statement is prepared), 1135 where a required row is missing, 1137 when a transaction cannot
// begin or end, and 1224 + the SQLite result, with the step's own text, for a failing statement
// step.
#pragma once

#include <memory>
#include <string>

#include "storage/sqlite_database.h"

namespace nc {

class DataStore;
class User;

class DataStoreTable {
public:
    // Creates the table's objects, each statement with "IF NOT EXISTS". Run only by the data
    // store's schema creation; it never looks at the key.
    virtual void createSchema() = 0;

    // Nothing for 0; otherwise raises DataStoreTableException with the code and the message.
    virtual void checkError(int code, const std::string& message);

protected:
    explicit DataStoreTable(const DataStore& store);
    // Table objects are used by their own class, never destroyed through this base.
    ~DataStoreTable();

    SqliteDatabase& database() const { return *database_; }

    // The key check: an empty key raises DataStoreTableException 1046 with "<name> attribute
    // empty, needs to be setted".
    static void requireKey(const std::string& key, const char* name);
    // The same check with a text of its own: an empty argument raises 1046 with `emptyText`.
    static void requireArgument(const std::string& argument, const char* emptyText);
    // The key check of the tables bound to a user: no user raises 1046 "user attribute empty,
    // needs to be setted".
    static void requireUser(const std::shared_ptr<const User>& user);

    // A statement prepared on the shared connection; a failure raises with `failure`.
    SqliteStatement prepare(const char* sql, const char* failure = "unable to prepare statement");

    // Executes one schema statement; a failure raises with `failure`.
    void createObject(const char* sql, const char* failure);

    // One step of a statement that yields rows: true when a row is ready, false when the statement
    // has finished; a failure raises with `failure`.
    bool nextRow(SqliteStatement& statement, const char* failure);
    // One step that must yield a row: none raises 1135 (QV_ENOTFOUND) with `notFound`.
    void requireRow(SqliteStatement& statement, const char* failure, const char* notFound);
    // Column `index` of the current row as text (NULL reads as ""); a failure raises with
    // `failure`.
    std::string textColumn(SqliteStatement& statement, int index, const char* failure);

private:
    std::shared_ptr<SqliteDatabase> database_;
};

}  // namespace nc
