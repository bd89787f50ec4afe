// nc::UsersAliasMapping: which account SID a user-name text typed at sign-in stood for. A text
// maps to at most one SID (without regard to ASCII case); a SID may have many texts. The table
// object holds no key: its operations take their keys as arguments.
#pragma once

#include "storage/data_store_table.h"

namespace nc {

class UsersAliasMapping : public DataStoreTable {
public:
    explicit UsersAliasMapping(const DataStore& store);

    void createSchema() override;
};

}  // namespace nc
