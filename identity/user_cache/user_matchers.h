// The tests the user cache runs over its cached users to find the one a caller names: by a full
// name as typed, by a name and a domain, and whether a user's identity is complete enough to be
// remembered under an alias. They read only the user's identity, which is fixed once the user is
// built, so they run under the cache's lookup mutex and never ask the data store, Windows or the
// directory there: the one costly step (the SAM form of a UPN) is taken before, once per look-up.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "identity/windows_user/windows_user.h"

namespace nc::win {

// True exactly for "AzureAD" in this letter case: the flat domain of Azure AD accounts.
bool isAzureADDomainName(const std::string& domainName);

// Whether `user` is the one named by `fullUserName` ("CORP\jdoe", "jdoe@corp.example.com",
// "AzureAD\bob", "jdoe"), names compared without regard to letter case.
bool MatchesFullUserName(const kestrov::User& user, const std::string& fullUserName);

// What a look-up by name and domain decides before it walks the cache.
struct NameAndDomainQuery {
    std::string name;
    std::string domain;
    // For a DNS domain: (SAM domain part, SAM user part) of the candidate UPN, or nothing when its
    // SAM form could not be found.
    std::optional<std::pair<std::string, std::string>> samParts;
};

// Prepares a look-up by name and domain. For a DNS domain (one with a full stop, other than
// "AzureAD") the candidate UPN is turned into its SAM form here: the user information table,
// else the directory. When neither knows it, DEBUG "Unable to get SAM name, using name value as
// username" and the match falls back to the name.
NameAndDomainQuery prepareNameAndDomainQuery(const std::string& name, const std::string& domain);

// Whether `user` is the one the prepared query names.
bool MatchesNameAndDomain(const kestrov::User& user, const NameAndDomainQuery& query);

// SID, name, UPN and flat domain name are all known, and the user is local or its name differs
// from its UPN.
bool HasCompleteIdentity(const kestrov::User& user);

}  // namespace nc::win
