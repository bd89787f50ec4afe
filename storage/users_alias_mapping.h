// nc::UsersAliasMapping: which account SID a user-name text typed at sign-in stood for. A text
// maps to at most one SID (without regard to ASCII case); a SID may have many texts. The table
// object holds no key: its operations take their keys as arguments.
#pragma once

#include <string>

#include "storage/data_store_table.h"

namespace nc {

class UsersAliasMapping : public DataStoreTable {
public:
    explicit UsersAliasMapping(const DataStore& store);

    void createSchema() override;

    // The SID stored for the text; 1046 "username parameter empty" for an empty text, 1135 "sid
    // value by username_desc not found" when none is stored.
    std::string getSid(const std::string& usernameDesc);
    // Maps the text to the SID, replacing the pair of the same text in any letter case; the text
    // keeps the case of this call. 1046 "sid parameter empty" or "username parameter empty" for an
    // empty argument, before anything is written.
    void setUserAlias(const std::string& sid, const std::string& usernameDesc);
};

}  // namespace nc
