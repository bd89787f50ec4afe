// Validation of the group and organisational-unit lists of the MFA policies, and the
// distinguished-name parser behind it. Used while the configuration document is read, so it
// never reaches the process environment.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/exception.h"

namespace nc::user_groups_mfa_policy {

// False when any entry cannot be used on this computer (each such entry is logged).
bool isValidGroupList(const std::vector<std::string>& groups);

}  // namespace nc::user_groups_mfa_policy

namespace nc::user_ou_mfa_policy {

// Attribute type (trimmed, lower-cased) -> its values in the order they appear.
using RdnMap = std::map<std::string, std::vector<std::string>>;

class UserOuMfaPolicyException : public Exception {
public:
    UserOuMfaPolicyException(std::int32_t code, const std::string& message);
};

// Code 1046; every message begins "invalid format: ".
class UserOuMfaPolicyFormatException : public Exception {
public:
    explicit UserOuMfaPolicyFormatException(const std::string& message);
};

RdnMap parseRDN(const std::string& text, bool strict);
bool isValidAttributeType(const std::string& type);
void addComputerDomainComponents(RdnMap& map);
// True when every entry parses in strict mode.
bool isValidOuList(const std::vector<std::string>& entries);

}  // namespace nc::user_ou_mfa_policy
