// nc::LightweightUser: a user read from typed text alone, with no account lookup, to compare
// with the user of a logon (the login flow builds one per entry of its user-bypass list). Only
// its domain value may translate between the flat and the DNS name of the domain.
#pragma once

#include <string>

#include "user_records/user/user.h"

namespace nc {

class LightweightUser : public User {
public:
    // "DOMAIN\name": that name in a flat-kind domain DOMAIN.
    // "name@domain": no name, the text as UPN, and the domain "AzureAD" when the computer is
    //   joined to Azure AD at all (hybrid too), else a DNS-kind domain of the part after the "@".
    // "name": that name in the computer's own domain (its flat name lower-cased; the computer
    //   name, hence the local domain, on a workgroup computer).
    explicit LightweightUser(const std::string& typedName);
};

}  // namespace nc
