/*
 * Picks the directory server, the computer's domain before the user's own, then runs one LDAP
 * session that must connect before it queries. An exception from either step leaves the caller
 * without a partial map.
 */
#include "user_records/user_directory/user_ad_groups.h"

#include <string>

#include "directory/domain/domain_join.h"
#include "runtime/log.h"

namespace nc::domain {

ad::GroupMap fetchUserADGroups(const std::shared_ptr<User>& user, std::int32_t timeoutSeconds)
{
    std::string server = GetComputerDomainDnsName();
    if (server.empty()) {
        logging::debug("Using user domain dns to be used to query AD groups");
        server = user->domain.dnsName();
    }
    ad::GroupMap groups;
    // The connection closes when the client goes, on every way out.
    ad::LdapAD directory(user->GetUpn(), server, timeoutSeconds);
    directory.connect();
    directory.queryUserGroups(groups);
    return groups;
}

}  // namespace nc::domain
