// Internal lookups over the simulated machine's domains and accounts, shared by the stand-in's
// account, locator, name-translation and group functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/accounts_state.h"
#include "platform/windows_types.h"

namespace qvsim::detail {

// A domain the machine knows: its own (when joined) or a trusted one.
struct KnownDomain {
    std::string flatName;
    std::string dnsName;
    std::uint32_t error = 0;  // non-zero: its controllers cannot be reached
};
// By its flat or its DNS name.
std::optional<KnownDomain> findDomain(const std::string& name);
// The flat name of the computer's domain; empty when it is not joined to one.
std::string ownDomainFlatName();

enum class AccountKind { kLocal, kDomain, kAzureAd };

struct FoundAccount {
    AccountKind kind = AccountKind::kLocal;
    std::string domain;  // the computer name, the domain's flat name, or "AzureAD"
    std::string name;    // the account name (an Azure AD account's short name)
    std::string upn;     // a domain account's UPN (explicit or implicit), an Azure AD account's
    std::string sid;
    std::string dn;
    std::uint32_t domainError = 0;  // the error of a domain account's unreachable domain
};

// "name" (a local account, then an account of the computer's domain), "DOMAIN\name" (the
// computer name or "." for a local account; a flat or DNS domain name), a UPN of a domain account,
// and "AzureAD\<upn>".
std::optional<FoundAccount> findAccountByName(const std::string& text);
std::optional<FoundAccount> findAccountBySid(const std::string& sid);
// A domain account by "FLAT\name" (NameSamCompatible), or by its UPN.
std::optional<FoundAccount> findDomainAccountBySam(const std::string& samName);
std::optional<FoundAccount> findDomainAccountByUpn(const std::string& upn);

// The password check of a domain or Azure AD account named as a logon names it: `domain` a known
// domain's flat or DNS name with the account name or UPN as `userName`, "AzureAD" with the UPN
// (or the short name), or empty with a UPN. A null `password` checks only that the account exists
// and is enabled.
PasswordCheck checkDirectoryPassword(const std::string& domain, const std::string& userName,
                                     const std::u16string* password);
// Sets such an account's password and its state to Normal when `oldPassword` is its own.
PasswordVerdict changeDirectoryPassword(const std::string& domain, const std::string& userName,
                                        const std::u16string& oldPassword,
                                        const std::u16string& newPassword);
// The enabled state and SID of the domain or Azure AD account whose UPN is `upn`.
PasswordCheck checkDirectoryAccountByUpn(const std::string& upn);
// The error of the unreachable domain whose controllers a check of checkDirectoryPassword with
// `domain` and `userName` would need: the named domain's, or with an empty domain that of the
// domain account whose UPN `userName` is; 0 when they can be reached, or name no known domain.
std::uint32_t unreachableLogonDomainError(const std::string& domain, const std::string& userName);

// The local groups of the account as NetUserGetLocalGroups is asked for it; nothing for an
// account the machine does not know.
std::optional<std::vector<std::string>> localGroupsOf(const std::string& accountName);

// DsBindW handles and DsCrackNamesA results handed out.
HANDLE openDsBinding();
bool isDsBinding(HANDLE binding);
bool closeDsBinding(HANDLE binding);
void trackDsNameResult(const void* result);
bool releaseDsNameResult(const void* result);

}  // namespace qvsim::detail
