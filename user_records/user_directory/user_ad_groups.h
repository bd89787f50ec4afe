// The Active Directory groups of a user, read from the Global Catalog.
#pragma once

#include <cstdint>
#include <memory>

#include "directory/ldap/ldap_ad.h"
#include "user_records/user/user.h"

namespace nc::domain {

// The user's groups by domain, asked of the directory of the computer's domain (of the user's own
// DNS domain when the computer has none) for the user's UPN. Raises the LDAP client's errors
// (nc::ad::LdapADException).
ad::GroupMap fetchUserADGroups(const std::shared_ptr<User>& user, std::int32_t timeoutSeconds);

}  // namespace nc::domain
