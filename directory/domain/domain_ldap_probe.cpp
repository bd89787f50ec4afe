#include "directory/domain/domain_ldap_probe.h"

#include <string>

#include "directory/domain/domain_join.h"
#include "directory/ldap/ldap_ad.h"

namespace nc::domain {

bool CanConnectToDomainLdap(std::int32_t timeoutSeconds)
{
    try {
        const std::string server = GetComputerDomainDnsName();
        if (server.empty()) return false;
        // An empty UPN: the probe only connects, it never searches.
        ad::LdapAD directory("", server, timeoutSeconds);
        directory.connect();
        return true;
    } catch (...) {
        // A failure of the family was logged where it was raised; the answer is all that counts.
        return false;
    }
}

}  // namespace nc::domain
