// nc::UserDNTable: the user's distinguished name by SID, kept for the organisational-unit MFA
// policy when Windows cannot translate the name. The table object is bound to the user
// (storage/directory_user.h).
#pragma once

#include "storage/data_store_table.h"
#include "storage/directory_user.h"

namespace nc {

class UserDNTable : public DataStoreTable {
public:
    UserDNTable(const DataStore& store, DirectoryUserPtr user);

    void createSchema() override;

private:
    DirectoryUserPtr user_;
};

}  // namespace nc
