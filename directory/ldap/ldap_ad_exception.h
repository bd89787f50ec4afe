// The failure of a directory query: "LDAP AD: <text>", with the LDAP error of the failed step
// (as the LDAP client numbers it, not offset) or the program code 1024 for a refusal of the
// client's own.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/exception.h"

namespace nc::ad {

class LdapADException : public Exception {
public:
    LdapADException(std::int32_t code, const std::string& text);
};

}  // namespace nc::ad
