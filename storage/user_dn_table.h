// nc::UserDNTable: the user's distinguished name by SID (compared without regard to ASCII case),
// kept for the organisational-unit MFA policy when Windows cannot translate the name. The table
// object is bound to the user (user_records/user/user.h); every operation refuses a missing user with
// 1046 "user attribute empty, needs to be setted" and a user without SID with 1046 "no user
// identification available".
#pragma once

#include <memory>
#include <string>

#include "storage/data_store_table.h"

namespace nc {

class UserDNTable : public DataStoreTable {
public:
    UserDNTable(const DataStore& store, std::shared_ptr<const User> user);

    void createSchema() override;

    // The stored DN; 1135 "user_dn not found".
    std::string getUserDN();
    // Stores the DN, replacing another one of the user; the same DN stored already writes nothing.
    void setUserDN(const std::string& dn);

private:
    // The user's SID, after the user checks.
    const std::string& requireSid() const;

    std::shared_ptr<const User> user_;
};

}  // namespace nc
