// The group that one value of a user's "memberOf" names, as the group MFA policy compares it: the
// group's own name and the DNS name of its domain.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nc::ad {

struct DirectoryGroup {
    std::string domain;
    std::string name;

    bool operator==(const DirectoryGroup&) const = default;
};

// The group the DN `dn` (UTF-8) names: the value of its first CN attribute with a value, with the
// DN escapes removed, and as its domain the values of its DC attributes joined with "." or, when
// it has none, `serverName`. Both are lower-cased (ASCII letters only; other characters stay as
// they are). Nothing when `dn` is not a DN (parseDistinguishedName) or has no CN with a value.
std::optional<DirectoryGroup> memberOfGroup(std::string_view dn, const std::string& serverName);

}  // namespace nc::ad
