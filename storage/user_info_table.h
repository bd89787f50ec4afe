// nc::UserInfoTable: per account SID, the account's domain, user name and UPN, and the SID of the
// local account bound to it. Every text compares without regard to ASCII case. The table object
// holds no key: its operations take their keys as arguments.
#pragma once

#include "storage/data_store_table.h"

namespace nc {

class UserInfoTable : public DataStoreTable {
public:
    explicit UserInfoTable(const DataStore& store);

    void createSchema() override;
};

}  // namespace nc
