// Test controls of what the simulated machine knows beyond its local accounts: the domains its
// domain trusts, the accounts of those domains and of Azure AD, the local groups accounts belong
// to, and the computer's own account in the directory. The account lookups (LookupAccountNameW,
// LookupAccountSidA), the domain controller locator (DsGetDcNameA), the name translations
// (TranslateNameW/A, DsCrackNamesA) and NetUserGetLocalGroups answer from them, together with the
// computer's own domain (platform/sim/domain.h) and local accounts (platform/sim/accounts.h).
//
// Names are UTF-8 and compare without regard to ASCII letter case. Every function is thread-safe;
// qvsim::reset() forgets everything set here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/accounts.h"

namespace qvsim {

// A domain that the computer's domain trusts; both names non-empty (std::invalid_argument).
struct TrustedDomain {
    std::string flatName;
    std::string dnsName;
};
void addTrustedDomain(const TrustedDomain& domain);

// Makes the domain named `name` (the computer's or a trusted one, by either of its names)
// unreachable: the functions that would ask its controllers fail with `error`
// (ERROR_NO_SUCH_DOMAIN for the locator and the translations unless a test says otherwise). An
// error of 0 makes it reachable again.
void setDomainUnreachable(const std::string& name, std::uint32_t error = 1355);

// An account of the computer's domain or of a trusted domain, named by the domain's flat name.
// An empty `upn` leaves the account with its implicit one, name@DNS name of its domain. `name`,
// `domain` and a valid `sid` are needed (std::invalid_argument); `dn` may be empty (the directory
// then has none to give). The password and its state are what the simulated LSA
// (platform/sim/lsa.h) checks a logon against; the machine keeps the password in a buffer it wipes.
struct DomainAccount {
    std::string domain;
    std::string name;
    std::string upn;
    std::string sid;
    std::string dn;
    std::string password{};
    PasswordState passwordState = PasswordState::Normal;
    bool enabled = true;
};
void addDomainAccount(const DomainAccount& account);

// An account of Azure AD: known to Windows as "AzureAD\<upn>", and by its SID as the short name
// in the domain "AzureAD". `upn`, `shortName` and a valid `sid` are needed
// (std::invalid_argument). The password and its state are as a domain account's.
struct AzureAdAccount {
    std::string upn;
    std::string shortName;
    std::string sid;
    std::string password{};
    PasswordState passwordState = PasswordState::Normal;
    bool enabled = true;
};
void addAzureAdAccount(const AzureAdAccount& account);

// The local groups `account` belongs to directly, as NetUserGetLocalGroups gives them. The account
// is named as that function is asked: "demo" for a local account, "CORP\jdoe" for a domain one.
// Setting groups makes the account known to that function even when no account of the name
// exists.
void setLocalGroups(const std::string& account, std::vector<std::string> groups);

// The computer's own account in the directory: what a negotiated bind without credentials binds
// as. The password is never printed.
struct ComputerAccount {
    std::string dn;
    std::string password;
};
void setComputerAccount(const ComputerAccount& account);
ComputerAccount computerAccount();

// The SID of the account `name` names as the account lookups read a name ("demo", ".\demo",
// "QV-WKS01\demo", "CORP\jdoe", a domain account's UPN, "AzureAD\<upn>"); empty when the machine
// knows no such account. Not recorded as a lookup call: it is the test's (or the LogonUI
// stand-in's) own question.
std::string accountSid(const std::string& name);

// Bindings of DsBindW not yet closed with DsUnBindW, and results of DsCrackNamesA not yet
// released with DsFreeNameResultA.
std::size_t liveDsBindings();
std::size_t liveDsNameResults();

}  // namespace qvsim
