// nc::KeyValueDB: one connection to a key-value database file (the configuration database
// ".qvconf" or the preferences database ".qvpref"), bound to one owner. Rows are (key, owner,
// value); the empty owner holds machine-wide values. Keys compare byte for byte, owners without
// regard to the case of ASCII letters.
//
// An object opens its file in its constructor (a derived class's) and closes it when it goes;
// each user builds one for a single operation or a short group of them, on one thread.
// Failures are raised: database failures as the class's own exception through checkError (1224 +
// the SQLite result, or 1046), an empty key of a read as KeyValueDBException 1046 and a missing
// key as KeyValueDBException 1135, whatever the class.
#pragma once

#include <string>

#include "storage/sqlite_database.h"

namespace nc {

class KeyValueDB {
public:
    virtual ~KeyValueDB();
    KeyValueDB(const KeyValueDB&) = delete;
    KeyValueDB& operator=(const KeyValueDB&) = delete;

    // Nothing for 0; otherwise raises the class's exception with the code and the message
    // (KeyValueDBException here).
    virtual void checkError(int code, const std::string& message);

    // The value of `key` for the object's owner: int, long long or std::string. A bool or double
    // written earlier reads back through get<int>.
    template <typename T>
    T get(const std::string& key) = delete;

    // Writes (or replaces) the value of `key` for the object's owner: int, long long, bool (as 1
    // or 0), double or std::string. An empty key is stored like any other.
    template <typename T>
    void set(const std::string& key, const T& value) = delete;

    bool exists(const std::string& key);
    // Removing a key that has no row is no error.
    void remove(const std::string& key);

    // Creates the table, schema version 3, in one BEGIN IMMEDIATE transaction, then switches the
    // file to write-ahead logging. A file at version 3 or above is left alone, and so is, after a
    // second look under the write lock, any file that is not blank (version 0 without any table),
    // so that connections racing to create the schema create it once.
    void CreateSchema();

protected:
    explicit KeyValueDB(std::string owner);

    // Opens the file with the flags and the key; a failure raises the class's exception with
    // "Unable to open the db file '<path>'".
    void openFile(const std::string& path, int flags, const std::string& key);
    // Whether the open file is blank: schema version 0 and no table.
    bool isBlank();

    const std::string& owner() const { return owner_; }

private:
    SqliteStatement prepareKeyed(const char* sql, const std::string& key);
    template <typename T>
    T read(const std::string& key);
    template <typename T>
    void write(const std::string& key, const T& value);

    std::string owner_;
    SqliteDatabase database_;
};

template <>
int KeyValueDB::get<int>(const std::string& key);
template <>
long long KeyValueDB::get<long long>(const std::string& key);
template <>
std::string KeyValueDB::get<std::string>(const std::string& key);

template <>
void KeyValueDB::set<int>(const std::string& key, const int& value);
template <>
void KeyValueDB::set<long long>(const std::string& key, const long long& value);
template <>
void KeyValueDB::set<bool>(const std::string& key, const bool& value);
template <>
void KeyValueDB::set<double>(const std::string& key, const double& value);
template <>
void KeyValueDB::set<std::string>(const std::string& key, const std::string& value);

}  // namespace nc
