// nc::DataStore: the relational data store ".qvdata" in the program-data folder, an SQLCipher file
// keyed with the master key, holding the ten tables of facts cached per user and per machine.
//
// A data store lives for one use: a caller builds one, builds the table object it needs over it
// (storage/data_store_table.h), calls one or a few operations and drops both, which closes the
// connection. Each construction checks the folder, derives the key again and opens its own
// connection; threads and processes meet only in SQLite's file locking.
#pragma once

#include <memory>
#include <string>

#include "storage/sqlite_database.h"

namespace nc {

class DataStore {
public:
    // The schema version a new file is created with.
    static constexpr long long SCHEMA_VERSION = 8;

    // Opens the file, creating it with the whole schema when it does not exist. A file that exists
    // blank (schema version 0 and no table: a first creation that stopped half-way) gets the
    // schema too; any other file is used as it is, whatever its version. The folder's and the
    // key's exceptions pass unchanged; a file that cannot be opened or keyed raises
    // DataStoreException with "Unable to open the db file '<path>'"; a failing schema step raises
    // its own exception after the creation was rolled back.
    DataStore();
    virtual ~DataStore() = default;

    // Nothing for 0; otherwise raises DataStoreException with the code and the message.
    virtual void checkError(int code, const std::string& message);

    // Creates the ten tables, their indexes and the capabilities trigger, and sets the schema
    // version, in one BEGIN IMMEDIATE transaction; then switches the file to write-ahead logging.
    // A file at version 8 or above is left alone, and so is, after a second look under the write
    // lock, any file that is not blank, so that connections racing to create the schema create it
    // once.
    void CreateSchema();

private:
    friend class DataStoreTable;

    // Whether the open file is blank: schema version 0 and no schema object at all.
    bool isBlank();

    std::shared_ptr<SqliteDatabase> database_;
};

}  // namespace nc
