// nc::OTPUsageTable: the time-based passcodes already accepted for one user, each with the time
// step at which it matched, so that a passcode is accepted only once while it is still valid. The
// table object is bound to the user name; user names and passcodes compare byte for byte. Passcodes
// are secrets: they are never logged.
#pragma once

#include <string>

#include "storage/data_store_table.h"

namespace nc {

class OTPUsageTable : public DataStoreTable {
public:
    OTPUsageTable(const DataStore& store, std::string username);

    void createSchema() override;

private:
    std::string username_;
};

}  // namespace nc
