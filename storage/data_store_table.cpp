#include "storage/data_store_table.h"

#include "runtime/error_codes.h"
#include "runtime/exceptions.h"
#include "storage/data_store.h"

namespace nc {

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

}  // namespace nc
