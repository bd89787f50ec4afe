/*
 * Decides the group-based MFA policy by comparing configured groups with the user's memberships.
 * checkUserGroupsMfaPolicy sorts the configured entries into local and per-domain sets, asks for
 * the user's groups only where such entries exist, and passes the outcome to
 * resolveToPolicyAction. Both lookups follow one pattern: a successful read is stored and
 * returned, a failed one is replaced by the last stored read. Names are compared exactly, so the
 * match relies on both sides being lower-cased beforehand.
 */
#include "loginflow/mfa_policy/user_groups_mfa_policy.h"

#include <algorithm>
#include <exception>

#include "directory/domain/domain.h"
#include "directory/domain/domain_join.h"
#include "environment/environment.h"
#include "runtime/log.h"
#include "storage/data_store.h"
#include "storage/user_groups_table.h"
#include "user_records/user/user_name_format.h"
#include "user_records/user_directory/local_groups.h"
#include "user_records/user_directory/user_ad_groups.h"

namespace nc::user_groups_mfa_policy {

namespace {

using DomainGroups = std::map<std::string, std::set<std::string>>;

// Changes only the letters A to Z and leaves every other byte alone, so the result does not depend
// on the locale and multi-byte characters stay intact.
std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    return text;
}

// Serves the error messages, where a null user must not cause a second failure.
std::string qualifiedName(const std::shared_ptr<User>& user)
{
    return user ? user->GetQualifiedName() : std::string();
}

// The configured groups sorted by where they are looked up: this computer's groups, and the
// groups of each directory domain (by DNS name). Names and domains are lower-cased.
struct ConfiguredGroups {
    std::set<std::string> local;
    DomainGroups directory;
};

// The domain of one configured entry: "DOMAIN\group" names a flat domain (translated to its DNS
// name, except ".", this computer), "group@domain" a DNS domain, a bare group the computer's own.
// Empty when the domain cannot be told.
std::pair<std::string, std::string> domainAndGroup(const std::string& entry,
                                                   const std::string& defaultDomain)
{
    // The backslash is tested first, so an entry holding both a backslash and an at sign is read
    // as a flat domain and a group.
    if (entry.find('\\') == std::string::npos)
        return domain::SplitUpnCompatibleName(entry, defaultDomain);
    auto [flatName, group] = domain::SplitSamCompatibleName(entry, "");
    // True only when the entry starts with a dot and a backslash. The dot is no directory domain,
    // so it must not go through the flat-name translation.
    if (entry.rfind(".\\", 0) == 0) return {flatName, group};
    return {domain::GetDnsNameFromFlatName(flatName), group};
}

ConfiguredGroups sortConfiguredGroups(const std::vector<std::string>& entries,
                                      domain::DomainJoinType joinType)
{
    // On a computer joined to Azure AD only a bare group has no domain to belong to.
    std::string defaultDomain;
    if (joinType != domain::kAzure) {
        defaultDomain = domain::GetComputerDomainDnsName();
        // Not fatal: entries that name their own domain can still be resolved, and those left
        // without one are skipped below.
        if (defaultDomain.empty()) logging::warn("Failed to retrieve computer domain information");
    }

    ConfiguredGroups groups;
    for (const std::string& entry : entries) {
        const auto [domainName, group] = domainAndGroup(entry, defaultDomain);
        if (domainName.empty()) {
            logging::warn("Format error on group name to bypass: '", entry, "'");
            continue;
        }
        // Lower-casing before the insert lets the sets merge spellings: CORP\Staff and corp\staff
        // leave a single entry.
        const std::string name = lowerCase(group);
        const std::string where = lowerCase(domainName);
        if (domain::IsLocalDomain(where))
            groups.local.insert(name);
        else
            groups.directory[where].insert(name);
    }
    return groups;
}

// A failed save is only logged, so the groups just fetched still decide the current check.
void saveLocalGroups(const std::shared_ptr<User>& user, const std::set<std::string>& groups)
{
    try {
        DataStore store;
        UserGroupsTable(store, user).setLocalUserGroups(groups);
    } catch (const std::exception&) {
        logging::error("Failed to save user groups on storage: ", qualifiedName(user));
    }
}

std::set<std::string> loadLocalGroupsFromStorage(const std::shared_ptr<User>& user)
{
    logging::debug("Getting local user groups from storage");
    try {
        DataStore store;
        return UserGroupsTable(store, user).getLocalUserGroups();
    } catch (const std::exception&) {
        logging::error("Failed to retrieve user groups from storage: ", qualifiedName(user));
        // An empty set matches no configured group, so the check goes on as if the user had no
        // local memberships.
        return {};
    }
}

void saveADGroups(const std::shared_ptr<User>& user, const DomainGroups& groups)
{
    try {
        DataStore store;
        UserGroupsTable(store, user).setADUserGroups(groups);
    } catch (const std::exception&) {
        logging::error("Failed to save user groups on storage: ", qualifiedName(user));
    }
}

DomainGroups loadADGroupsFromStorage(const std::shared_ptr<User>& user)
{
    logging::debug("Getting AD user groups from storage");
    try {
        DataStore store;
        return UserGroupsTable(store, user).getADUserGroups();
    } catch (const std::exception&) {
        logging::error("Failed to retrieve user groups from storage: ", qualifiedName(user));
        return {};
    }
}

bool matchesDirectoryGroups(const DomainGroups& configured, const DomainGroups& user)
{
    // Groups are compared only within the same domain: "staff" configured for one domain does not
    // match a "staff" group the user holds in another.
    for (const auto& [domainName, groups] : configured) {
        const auto own = user.find(domainName);
        if (own != user.end() && hasCommonGroup(groups, own->second)) return true;
    }
    return false;
}

}  // namespace

std::set<std::string> getUserLocalGroups(const std::shared_ptr<User>& user)
{
    std::set<std::string> groups;
    // Catches everything, including exceptions outside std::exception, so that a failed lookup
    // cannot stop the logon. Returning from the handler skips the save, which keeps the last good
    // list in the store.
    try {
        groups = domain::fetchUserLocalGroups(user);
    } catch (...) {
        logging::debug("Error trying to fetch local groups for user, getting groups from db");
        return loadLocalGroupsFromStorage(user);
    }
    saveLocalGroups(user, groups);
    return groups;
}

// Follows the order of getUserLocalGroups. A read that succeeds with no groups is saved as well
// and replaces older memberships, so groups the user has left do not linger.
DomainGroups getUserADGroups(const std::shared_ptr<User>& user, std::int32_t timeoutSeconds)
{
    DomainGroups groups;
    try {
        groups = domain::fetchUserADGroups(user, timeoutSeconds);
    } catch (...) {
        logging::debug("Error trying to fetch AD groups for user, getting groups from db");
        return loadADGroupsFromStorage(user);
    }
    saveADGroups(user, groups);
    return groups;
}

bool hasCommonGroup(const std::set<std::string>& configured, const std::set<std::string>& user)
{
    // Gives false when either set is empty.
    return std::any_of(configured.begin(), configured.end(),
                       [&user](const std::string& group) { return user.count(group) != 0; });
}

MfaPolicyAction checkUserGroupsMfaPolicy(const std::shared_ptr<User>& user)
{
    const Environment& environment = getEnvironment();
    // The policy reference below is reached through this copy, so the copy has to stay in scope
    // until the final return.
    const Configuration configuration = environment.configuration;
    if (!configuration.mfa_policies || !configuration.mfa_policies->user_groups)
        return kNotConfigured;
    const Configuration::MfaPolicy& policy = *configuration.mfa_policies->user_groups;
    const domain::DomainJoinType joinType = environment.domainJoinType;

    const ConfiguredGroups configured = sortConfiguredGroups(policy.entries, joinType);

    bool localMatch = false;
    // The computer's groups are enumerated, and the stored ones refreshed, only when at least one
    // local group is configured.
    if (!configured.local.empty()) localMatch = hasCommonGroup(configured.local, getUserLocalGroups(user));

    // Asked whatever the local groups gave, so that the stored directory groups stay current.
    bool directoryMatch = false;
    // When the user is null or local, or the computer is joined to Azure AD, the directory is not
    // asked and configured directory groups count as unmatched.
    if (!configured.directory.empty() && user && !user->domain.isLocal() &&
        joinType != domain::kAzure) {
        directoryMatch =
            matchesDirectoryGroups(configured.directory, getUserADGroups(user, configuration.ldap_timeout));
    }

    // One match of either kind is enough; the policy's mode then decides what a match means.
    return resolveToPolicyAction(localMatch || directoryMatch, policy.policy);
}

}  // namespace nc::user_groups_mfa_policy
