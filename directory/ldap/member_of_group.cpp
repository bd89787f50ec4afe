#include "directory/ldap/member_of_group.h"

#include "directory/ldap/distinguished_name.h"
#include "runtime/strings.h"

namespace nc::ad {
namespace {

bool isType(const std::string& type, std::string_view lowerCaseName)
{
    return strings::toLowerAscii(type) == lowerCaseName;
}

}  // namespace

std::optional<DirectoryGroup> memberOfGroup(std::string_view dn, const std::string& serverName)
{
    const auto attributes = parseDistinguishedName(dn);
    if (!attributes) return std::nullopt;
    // The first CN is the group's own name (further ones are its containers); only DC attributes
    // make its domain.
    std::string group;
    std::string domain;
    for (const DnAttribute& attribute : *attributes) {
        if (attribute.value.empty()) continue;
        if (group.empty() && isType(attribute.type, "cn")) {
            group = attribute.value;
        } else if (isType(attribute.type, "dc")) {
            if (!domain.empty()) domain += '.';
            domain += attribute.value;
        }
    }
    if (group.empty()) return std::nullopt;
    if (domain.empty()) domain = serverName;
    return DirectoryGroup{strings::toLowerAscii(domain), strings::toLowerAscii(group)};
}

}  // namespace nc::ad
