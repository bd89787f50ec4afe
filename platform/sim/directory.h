// Test controls of the directory behind the wldap32 stand-in (platform/winldap.h): where each
// directory server of the simulated network really is, what every connection did, and how many
// handles, results and value lists are live. The computer's own account in the directory is a
// domain fact (platform/sim/domain_accounts.h).
//
// Failures of the LDAP functions are injected by name with qvsim::injectFailure
// (platform/sim/machine.h) with an LDAP error code, for example
// qvsim::injectFailure("ldap_search_stW", LDAP_TIMEOUT); the call then fails with that code
// before it does anything else and LdapGetLastError answers it.
//
// qvsim::reset() clears everything here: no endpoint, no record.
// Every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

// ---- Endpoints ---------------------------------------------------------------------------------

// Makes ldap_initW(host, port) reach `url`, which must be "ldap://127.0.0.1:<port>/" or another
// loopback address (127.0.0.0/8, "localhost", "[::1]"), else std::invalid_argument. Host names are
// compared without regard to ASCII letter case.
void setDirectoryEndpoint(const std::string& host, std::uint16_t port, const std::string& url);
void removeDirectoryEndpoint(const std::string& host, std::uint16_t port);
// Throws std::invalid_argument unless `url` is a loopback ldap:// URL (used by the machine
// profile to refuse an endpoint before anything is set).
void checkDirectoryEndpointUrl(const std::string& url);

// The DN and password the computer binds with when it binds as itself (LDAP_AUTH_NEGOTIATE with
// no DN and no credentials) are its account among the domain facts (qvsim::setComputerAccount,
// platform/sim/domain_accounts.h). Until set, such a bind offers an empty DN and password, which a
// directory that refuses anonymous binds turns down.

// ---- What the connections did ------------------------------------------------------------------

struct LdapOptionRecord {
    int option = 0;           // the wldap32 option number
    std::int64_t value = 0;   // the number set; 1/0 for LDAP_OPT_ON/LDAP_OPT_OFF
};

struct LdapSearchRecord {
    std::optional<std::string> base;  // nothing when no base was given
    std::uint32_t scope = 0;
    std::string filter;
    std::vector<std::string> attributes;
    std::optional<std::int32_t> timeoutSeconds;  // nothing when no time-out was given
};

struct LdapConnectionRecord {
    std::string host;                     // as given to ldap_initW
    std::uint32_t port = 0;
    std::vector<LdapOptionRecord> options;  // in the order they were set
    std::optional<std::int32_t> connectTimeoutSeconds;
    bool connected = false;               // ldap_connect reached the server
    std::size_t binds = 0;                    // calls of ldap_bind_sW
    std::optional<std::uint32_t> bindMethod;  // of the last ldap_bind_sW
    std::optional<std::string> bindDn;        // the DN passed to it (nothing for none)
    std::vector<LdapSearchRecord> searches;
    bool unbound = false;                  // released with ldap_unbind
};

// Every connection handle ldap_initW handed out since the last reset, in order.
std::vector<LdapConnectionRecord> ldapConnections();

// Connection handles not yet released with ldap_unbind; search results not yet released with
// ldap_msgfree; value lists (of ldap_get_valuesW and ldap_explode_dnW) not yet released with
// ldap_value_freeW.
std::size_t liveLdapConnections();
std::size_t liveLdapMessages();
std::size_t liveLdapValueLists();

// Holds: an LDAP function (its Windows name) is held, released and waited for with
// qvsim::holdCalls, qvsim::releaseCalls and qvsim::waitUntilHeld (platform/sim/calls.h); a held
// call waits at its start.

}  // namespace qvsim
