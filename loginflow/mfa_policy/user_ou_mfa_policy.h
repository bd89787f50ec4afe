// The MFA policy by organisational unit: the configured "mfa_policies"/"user_organizational_units"
// distinguished names against the user's own DN. The last DN read is kept in the data store, so
// that the check still answers when Windows cannot translate the name. The parser of the names and
// the policy's exceptions are the configuration's own (directory/mfa_policy_lists).
#pragma once

#include <memory>
#include <string>

#include "directory/mfa_policy_lists/mfa_policy_lists.h"
#include "loginflow/mfa_policy/mfa_policy_action.h"
#include "user_records/user/user.h"

namespace nc::user_ou_mfa_policy {

// kNotConfigured on a computer joined to Azure AD only or without a "user_organizational_units"
// policy; a local user gets the rule's answer for no match without any lookup; else the rule
// applied to whether any configured entry matches the user's DN. Raises UserOuMfaPolicyException
// 1137 for a null user ("Empty user") or an empty list ("Empty user organizational units"), and
// what getUserDN and parseRDN raise.
MfaPolicyAction checkUserOuMfaPolicy(const std::shared_ptr<User>& user);

// The user's DN from the system's translation, stored when found; else the stored one. None
// stored raises nc::DataStoreTableException "user_dn not found"; an empty stored one
// UserOuMfaPolicyException 1137.
std::string getUserDN(const std::shared_ptr<User>& user);

// Whether the user's DN lies in the configured OU: the same domain components, and the configured
// OU values equal to the user's outermost ones (the last of the user's OU list, as many as the
// entry has). So an entry matches users in its OU and in every OU below it, even when an OU name
// repeats further in.
bool matchesRDN(const RdnMap& configured, const RdnMap& user);

}  // namespace nc::user_ou_mfa_policy
