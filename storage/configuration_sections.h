// Readers of the composite sections of the configuration document: the identity-server list
// ("apis") and the MFA policies ("mfa_policies"). Used by the document reader; the API list
// reader also by the upgrade of legacy documents.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "storage/configuration.h"

namespace nc {

// The elements of an "apis" array (the caller checks that it is one), in order. Each must be an
// object with non-empty string attributes "id", "secret" and "host" ("Expecting each Api element to
// be an object" otherwise); every element is read before the count is tested: fewer than 1 or more
// than 5 gives "apis must contain between 1 and 5 elements".
std::vector<Configuration::Api> readApiList(const nlohmann::json& apis);

// The two members of the document's optional "mfa_policies" object. Each gives nothing when the
// object or the member is absent; "mfa_policies" present but not an object is refused.
namespace parseMfaPolicies {

// "user_groups": {"groups": [...], "policy": "bypass_mfa" | "request_mfa"}. The group list must
// pass nc::user_groups_mfa_policy::isValidGroupList.
std::optional<Configuration::MfaPolicy> userGroups(const nlohmann::json& root);

// "user_organizational_units": {"organizational_units": [...], "policy": ...}. Refused on a
// computer joined to Azure AD only, whatever the member holds; the list must pass
// nc::user_ou_mfa_policy::isValidOuList.
std::optional<Configuration::MfaPolicy> userOrganizationalUnits(const nlohmann::json& root);

}  // namespace parseMfaPolicies

}  // namespace nc
