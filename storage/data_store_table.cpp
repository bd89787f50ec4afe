/*
 * Gives the table classes a shared connection and common helpers for running statements and
 * reporting failures. An operation checks its key, prepares a statement, steps it with nextRow or
 * requireRow and reads columns from the row it then stands on.
 */
#include "storage/data_store_table.h"

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "storage/data_store.h"

namespace nc {

// Shares ownership of the connection, which therefore stays open while the table object lives,
// even if the data store goes first.
DataStoreTable::DataStoreTable(const DataStore& store) : database_(store.database_) {}

DataStoreTable::~DataStoreTable() = default;

void DataStoreTable::checkError(int code, const std::string& message)
{
    if (code != 0) throw DataStoreTableException(code, message);
}

void DataStoreTable::requireKey(const std::string& key, const char* name)
{
    if (key.empty())
        throw DataStoreTableException(err::QV_EINVAL,
                                      std::string(name) + " attribute empty, needs to be setted");
}

void DataStoreTable::requireArgument(const std::string& argument, const char* emptyText)
{
    if (argument.empty()) throw DataStoreTableException(err::QV_EINVAL, emptyText);
}

void DataStoreTable::requireUser(const std::shared_ptr<const User>& user)
{
    // The empty string makes requireKey throw, so a null user never gets past this line.
    if (!user) requireKey("", "user");
}

SqliteStatement DataStoreTable::prepare(const char* sql, const char* failure)
{
    SqliteStatement statement;
    checkError(statement.prepare(*database_, sql), failure);
    return statement;
}

void DataStoreTable::createObject(const char* sql, const char* failure)
{
    checkError(database_->exec(sql), failure);
}

bool DataStoreTable::nextRow(SqliteStatement& statement, const char* failure)
{
    bool done = false;
    checkError(statement.step(&done), failure);
    // Inverted so that the call can serve as a loop condition: two rows give true, true, false.
    return !done;
}

void DataStoreTable::requireRow(SqliteStatement& statement, const char* failure,
                                const char* notFound)
{
    // A failing step has already thrown `failure` inside nextRow, so `notFound` means that the
    // statement ran and yielded no row.
    if (!nextRow(statement, failure)) throw DataStoreTableException(err::QV_ENOTFOUND, notFound);
}

std::string DataStoreTable::textColumn(SqliteStatement& statement, int index, const char* failure)
{
    std::string text;
    checkError(statement.getColumn(index, &text), failure);
    return text;
}

}  // namespace nc
