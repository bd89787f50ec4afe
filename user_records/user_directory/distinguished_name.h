// The distinguished name of a user in the directory.
#pragma once

#include <memory>
#include <string>

#include "user_records/user/user.h"

namespace nc::domain {

// The user's DN from the system's name translation, asked by the user's UPN when it has one, else
// by its qualified name; empty text (with a DEBUG line) when the translation fails. A null user
// raises nc::InvalidArgument 1024.
std::string GetUserFullyQualifiedDN(const std::shared_ptr<User>& user);

}  // namespace nc::domain
