// nc::UserBiometricsTable: per account SID (compared byte for byte), the user's password protected
// for biometric logon, an opaque byte string. The table object is bound to the SID.
#pragma once

#include <string>

#include "storage/data_store_table.h"

namespace nc {

class UserBiometricsTable : public DataStoreTable {
public:
    UserBiometricsTable(const DataStore& store, std::string sid);

    void createSchema() override;

private:
    std::string sid_;
};

}  // namespace nc
