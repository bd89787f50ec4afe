// The MFA policy by group membership: the configured "mfa_policies"/"user_groups" list of local
// and Active Directory groups against the user's memberships. The last memberships read are kept
// in the data store, so that the check still answers when the computer or the directory cannot be
// asked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "loginflow/mfa_policy/mfa_policy_action.h"
#include "user_records/user/user.h"

namespace nc::user_groups_mfa_policy {

// kNotConfigured without a "user_groups" policy; else the policy's rule applied to whether the
// user belongs to a configured local group or to a configured group of a directory domain.
// Lookup failures fall back to the stored memberships and never raise.
MfaPolicyAction checkUserGroupsMfaPolicy(const std::shared_ptr<User>& user);

// The user's local groups (lower-cased), stored when read; when the enumeration fails, the ones
// stored by an earlier read (none when there are none or the store fails).
std::set<std::string> getUserLocalGroups(const std::shared_ptr<User>& user);

// The user's directory groups by domain, stored when read; when the directory cannot be asked,
// the ones stored by an earlier read.
std::map<std::string, std::set<std::string>> getUserADGroups(const std::shared_ptr<User>& user,
                                                             std::int32_t timeoutSeconds);

// Whether the two sets share a name (exact comparison).
bool hasCommonGroup(const std::set<std::string>& configured, const std::set<std::string>& user);

}  // namespace nc::user_groups_mfa_policy
