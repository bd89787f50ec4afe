#include "directory/domain/domain_ldap_probe.h"

#include <exception>
#include <string>

#include "directory/domain/domain_join.h"
#include "directory/ldap/ldap_ad.h"
#include "runtime/log.h"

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
    } catch (const std::exception& e) {
        // The failure has been logged where it was raised; the probe's answer is all that counts.
        logging::debug("Domain directory not reachable: ", e.what());
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace nc::domain
