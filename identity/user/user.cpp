/*
 * Composes the account's display and logon names from the stored name, UPN and domain each time
 * they are asked for, changing nothing.
 */
#include "identity/user/user.h"

#include "directory/domain/domain_join.h"

namespace nc {

User::User() : domain(std::string(), std::string()) {}

User::~User() = default;

std::string User::GetQualifiedName() const
{
    const std::string& flatName = domain.flatName();
    if (flatName.empty() || name.empty()) return name;
    return flatName + "\\" + name;
}

std::string User::GetUpn() const
{
    if (!upn.empty()) return upn;
    if (!domain.dnsName().empty()) return name + "@" + domain.dnsName();
    return name + "@" + domain.flatName();
}

std::string User::getLogonName() const { return name; }

}  // namespace nc

namespace kestrov {

std::string User::getLogonName() const
{
    // The flat name is compared exactly, and the join type is asked only once it matches.
    if (domain.flatName() == "AzureAD" && nc::domain::GetDomainJoinType() == nc::domain::kAzure)
        return upn;
    return name;
}

}  // namespace kestrov
