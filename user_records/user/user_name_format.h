// The forms a typed user name takes, and how each splits into a domain part and a user part.
// These are the rules every name that enters the system passes before any account lookup: a
// name typed on a tile, one LogonUI hands in, one read from storage or from a configured list.
//
// Two literals carry meaning: "AzureAD", exactly in this letter case, is the flat domain of Azure
// AD accounts; "." is the local computer.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace nc::domain {

enum UserNameFormat : std::int32_t {
    kAzureAD = 0,        // "AzureAD\name", or "name@domain" on a computer joined to Azure AD only
    kUpn = 1,            // "name@domain" on any other computer
    kSamCompatible = 2,  // "DOMAIN\name" with a domain part other than "AzureAD"
    kPlainName = 3,      // neither a backslash nor an at sign (the empty name included)
};

// The form of `name`. A name with a backslash is classified by its domain part, whatever at
// signs follow; the form of a name with only an at sign depends on the computer's join type.
UserNameFormat GetUserNameFormat(const std::string& name);

// (domain part, user part) of "DOMAIN\user"; a name without a backslash gives (defaultDomain,
// name). Parts after the second are dropped: "a\b\c" gives (a, b).
std::pair<std::string, std::string> SplitSamCompatibleName(const std::string& name,
                                                           const std::string& defaultDomain);

// (domain part, user part) of "user@domain"; a name without an at sign gives (defaultDomain,
// name). Parts after the second are dropped: "x@y@z" gives (y, x).
std::pair<std::string, std::string> SplitUpnCompatibleName(const std::string& name,
                                                           const std::string& defaultDomain);

}  // namespace nc::domain
