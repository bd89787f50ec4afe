// How the computer is joined (Azure AD, Active Directory, both, neither) and its domain names.
// A low-level piece: it never reaches the process environment, whose construction uses it.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/exception.h"

namespace nc::domain {

enum DomainJoinType : std::int32_t {
    kAzure = 0,
    kActiveDirectory = 1,
    kHybrid = 2,
    kNotJoined = 3,
};

// Computed once per process (computed again on the next call when it throws).
DomainJoinType GetDomainJoinType();
// "Azure", "Active Directory", "Hybrid", "Not Joined".
std::string GetDomainJoinTypeName(DomainJoinType type);

bool isAzureADJoined();
bool IsComputerDomainJoined();

// Lower-cased; the computer name on a workgroup computer; empty on failure.
std::string GetComputerDomainFlatName();
bool GetComputerNetbiosName(std::string& name);
// Empty when nothing is found.
std::string GetComputerDomainDnsName();
std::string GetMachineDomainFromRegistry();
std::string GetDnsNameFromFlatName(const std::string& flatName);
std::string GetFlatNameFromDnsName(const std::string& dnsName);

// "Domain: <text>" with the code passed in.
class DomainException : public Exception {
public:
    DomainException(std::int32_t code, const std::string& text);
};

}  // namespace nc::domain
