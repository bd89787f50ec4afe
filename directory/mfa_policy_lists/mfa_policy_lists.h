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

// False when any entry cannot be used on this computer: a group of the "AzureAD" domain, or a
// group without a domain on a computer joined to Azure AD only. Every such entry is logged.
bool isValidGroupList(const std::vector<std::string>& groups);

}  // namespace nc::user_groups_mfa_policy

namespace nc::user_ou_mfa_policy {

// Attribute type (trimmed, lower-cased) -> its values (trimmed, lower-cased) in the order they
// appear.
using RdnMap = std::map<std::string, std::vector<std::string>>;

// The message is used as it is.
class UserOuMfaPolicyException : public Exception {
public:
    UserOuMfaPolicyException(std::int32_t code, const std::string& message);
};

// Code 1046; the message is "invalid format: " + `detail`.
class UserOuMfaPolicyFormatException : public Exception {
public:
    explicit UserOuMfaPolicyFormatException(const std::string& detail);
};

// Parses a distinguished name ("OU=Team,OU=Sales,DC=corp,DC=example,DC=com"). Values may be
// quoted; a backslash escapes one of , LF CR # + / ; < = > and stays in the value. OU components
// must come before DC components. In strict mode only OU and DC components are allowed. A name
// without DC components gets those of the computer's domain when the computer is joined to one.
// Throws UserOuMfaPolicyFormatException for a malformed name, and DomainException (1137) when
// the computer's DNS domain name is needed and unknown.
RdnMap parseRDN(const std::string& text, bool strict);
// True for "OU" and "DC" in any letter case, with blanks around them.
bool isValidAttributeType(const std::string& type);
// Appends a "dc" value for each label of the computer's DNS domain name; throws DomainException
// (1137) when that name is unknown.
void addComputerDomainComponents(RdnMap& map);
// True when every entry parses in strict mode.
bool isValidOuList(const std::vector<std::string>& entries);

}  // namespace nc::user_ou_mfa_policy
