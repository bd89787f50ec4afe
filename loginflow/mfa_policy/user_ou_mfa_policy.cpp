/*
 * Decides the MFA policy by organisational unit. checkUserOuMfaPolicy obtains the user's
 * distinguished name through getUserDN, parses it once and tests it with matchesRDN against each
 * configured entry until one matches. The name comes from the directory when possible and
 * otherwise from the copy stored by an earlier lookup.
 */
#include "loginflow/mfa_policy/user_ou_mfa_policy.h"

#include <algorithm>
#include <vector>

#include "directory/domain/domain_join.h"
#include "environment/environment.h"
#include "runtime/error_codes.h"
#include "runtime/log.h"
#include "storage/data_store.h"
#include "storage/user_dn_table.h"
#include "user_records/user_directory/distinguished_name.h"

namespace nc::user_ou_mfa_policy {

namespace {

// Points into the map, so the result is valid only while the map lives; null means the type does
// not occur.
const std::vector<std::string>* valuesOf(const RdnMap& map, const char* type)
{
    const auto found = map.find(type);
    return found == map.end() ? nullptr : &found->second;
}

}  // namespace

bool matchesRDN(const RdnMap& configured, const RdnMap& user)
{
    const auto* configuredDc = valuesOf(configured, "dc");
    const auto* configuredOu = valuesOf(configured, "ou");
    const auto* userDc = valuesOf(user, "dc");
    const auto* userOu = valuesOf(user, "ou");
    if (!configuredDc || !configuredOu || !userDc || !userOu) return false;
    // The whole domain path must agree, in order, so a parent domain does not cover its
    // subdomains.
    if (*configuredDc != *userDc) return false;
    // A DN names its OUs from the innermost out: the configured path must be the user's outermost
    // OUs, however often a name repeats further in.
    if (configuredOu->size() > userOu->size()) return false;
    // Configured sales, emea matches a user in berlin, sales, emea, because the last two agree.
    // Configured sales alone does not match, since the user's outermost unit is emea.
    return std::equal(configuredOu->begin(), configuredOu->end(),
                      userOu->end() - static_cast<std::ptrdiff_t>(configuredOu->size()));
}

std::string getUserDN(const std::shared_ptr<User>& user)
{
    std::string dn;
    try {
        dn = domain::GetUserFullyQualifiedDN(user);
    } catch (...) {
        logging::debug(
            "Unable to get user fully qualified DN from network, trying to get the value from the db.");
    }

    // Opened outside the try above, so store errors reach the caller.
    DataStore store;
    UserDNTable table(store, user);
    if (!dn.empty()) {
        table.setUserDN(dn);
        return dn;
    }
    dn = table.getUserDN();
    if (dn.empty())
        throw UserOuMfaPolicyException(err::QV_EFAIL,
                                       "Unable to get user name fully qualified DN for user.");
    return dn;
}

MfaPolicyAction checkUserOuMfaPolicy(const std::shared_ptr<User>& user)
{
    const Environment& environment = getEnvironment();
    if (environment.domainJoinType == domain::kAzure) return kNotConfigured;
    const Configuration& configuration = environment.configuration;
    if (!configuration.mfa_policies || !configuration.mfa_policies->user_organizational_units)
        return kNotConfigured;
    const Configuration::MfaPolicy& policy = *configuration.mfa_policies->user_organizational_units;

    if (!user) throw UserOuMfaPolicyException(err::QV_EFAIL, "Empty user");
    // Answered before the entries are looked at. As a non-match, it requires a second factor in
    // bypass mode and none in request mode.
    if (user->domain.isLocal()) {
        logging::debug(
            "Local users dont have DN, the user organizational unit policy it's evaluated as false");
        return resolveToPolicyAction(false, policy.policy);
    }
    if (policy.entries.empty())
        throw UserOuMfaPolicyException(err::QV_EFAIL, "Empty user organizational units");

    const RdnMap userMap = parseRDN(getUserDN(user), false);
    const bool matched = std::any_of(policy.entries.begin(), policy.entries.end(),
                                     [&userMap](const std::string& entry) {
                                         return matchesRDN(parseRDN(entry, true), userMap);
                                     });
    return resolveToPolicyAction(matched, policy.policy);
}

}  // namespace nc::user_ou_mfa_policy
