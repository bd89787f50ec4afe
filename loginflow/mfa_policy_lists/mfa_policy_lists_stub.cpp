// Placeholder until the list validation is built: every list is accepted.
#include "loginflow/mfa_policy_lists/mfa_policy_lists.h"

namespace nc::user_groups_mfa_policy {
bool isValidGroupList(const std::vector<std::string>&) { return true; }
}  // namespace nc::user_groups_mfa_policy

namespace nc::user_ou_mfa_policy {
bool isValidOuList(const std::vector<std::string>&) { return true; }
}  // namespace nc::user_ou_mfa_policy
