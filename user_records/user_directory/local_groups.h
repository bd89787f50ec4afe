// The local groups of a user on this computer, which the MFA policies compare with their lists.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "user_records/user/user.h"

namespace nc::domain {

// The names of the local groups the user belongs to directly, lower-cased (ASCII). The account is
// asked as its logon name when the user's domain is this computer, else as its qualified name.
// An account the computer does not know gives an empty set. Raises DomainException 1722 when the
// domain cannot be reached (so that the caller can fall back to stored groups) and with the status
// as code for any other failure; a null user raises nc::InvalidArgument 1024.
std::set<std::string> fetchUserLocalGroups(const std::shared_ptr<User>& user);

}  // namespace nc::domain
