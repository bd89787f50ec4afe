// How the computer is joined (Azure AD, Active Directory, both, neither) and its domain names.
// A low-level piece: it never reaches the process environment, whose construction uses it.
//
// Lookups that ask the system or a domain controller give empty text or false when they fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/exception.h"

namespace nc::domain {

enum DomainJoinType : std::int32_t {
    kAzure = 0,
    kActiveDirectory = 1,
    kHybrid = 2,
    kNotJoined = 3,
};

// Computed once per process (computed again on the next call when it throws).
DomainJoinType GetDomainJoinType();
// "Azure", "Active Directory", "Hybrid", "Not Joined"; any other value throws nc::Exception
// 1024 "Domain: Invalid domain join type ".
std::string GetDomainJoinTypeName(DomainJoinType type);

// Asks the system at every call; false (with an ERROR line) when "netapi32" cannot be loaded.
bool isAzureADJoined();
bool IsComputerDomainJoined();

// Lower-cased; the computer name on a workgroup computer; empty on failure.
std::string GetComputerDomainFlatName();
// `name` is emptied first; false on failure.
bool GetComputerNetbiosName(std::string& name);
// The DNS name of the computer's domain, else the registry's record of it; empty when nothing is
// found.
std::string GetComputerDomainDnsName();
std::string GetMachineDomainFromRegistry();
// The domain of the computer for names typed without one: with `flatDomain`, "AzureAD" on a
// computer joined to Azure AD only, else the lower-cased flat name of its domain (the computer
// name in a workgroup); without it, the computer's NetBIOS name. Each answer is kept for the
// process once it is non-empty; an empty one is computed again at the next call.
std::string GetMachineDomainName(bool flatDomain);

// Flat <-> DNS translation: the domain-information cache first, then the domain controller
// locator, whose answer is stored in the cache. Empty when the name cannot be resolved.
std::string GetDnsNameFromFlatName(const std::string& flatName);
std::string GetFlatNameFromDnsName(const std::string& dnsName);

// The persistent store of (flat name, DNS name) pairs behind the translation, compared without
// regard to letter case. The data store registers its domain_info table here; while nothing is
// registered every translation asks the domain controller locator and stores nothing.
class DomainInfoCache {
public:
    virtual ~DomainInfoCache() = default;

    // The name stored with the given one; throws when there is none or the store fails.
    virtual std::string GetDnsName(const std::string& flatName) = 0;
    virtual std::string GetFlatName(const std::string& dnsName) = 0;
    // Stores the pair unless it is stored already; throws when the store fails.
    virtual void SetDomainInfo(const std::string& flatName, const std::string& dnsName) = 0;
};

// Registers `cache` (null: none) for every later translation and returns the one registered
// before. Thread-safe; a translation under way keeps the cache it started with.
std::shared_ptr<DomainInfoCache> setDomainInfoCache(std::shared_ptr<DomainInfoCache> cache);

// "Domain: <text>" with the code passed in (a raw Win32 status, or a program error code).
class DomainException : public Exception {
public:
    DomainException(std::int32_t code, const std::string& text);
};

}  // namespace nc::domain
