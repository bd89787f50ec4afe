// nc::UserGroupsTable: the user's Active Directory group memberships, by group domain, and the
// user's local groups (group domain "."), kept for the group MFA policy when the directory cannot
// be asked. The table object is bound to the user (storage/directory_user.h).
#pragma once

#include "storage/data_store_table.h"
#include "storage/directory_user.h"

namespace nc {

class UserGroupsTable : public DataStoreTable {
public:
    UserGroupsTable(const DataStore& store, DirectoryUserPtr user);

    void createSchema() override;

private:
    DirectoryUserPtr user_;
};

}  // namespace nc
