// nc::DirectoryUser: the user the directory tables (user groups, user DNs) are bound to, reduced
// to what those tables read of the identity layer's user object. The tables hold it through a
// shared pointer; a null pointer means that no user is bound.
#pragma once

#include <memory>
#include <string>

namespace nc {

struct DirectoryUser {
    std::string sid;            // the user's SID text; empty when it was not resolved
    std::string qualifiedName;  // flat domain name, "\" and user name, or the user name alone
};

using DirectoryUserPtr = std::shared_ptr<const DirectoryUser>;

}  // namespace nc
