// The Windows user of a logon attempt: nc::User, the base that the login flow works with, and
// kestrov::User, the kind the credential-provider layer makes. Both are shared by pointer between
// their holders and never copied. This part holds the account's identity: its name, its user
// principal name, its SID text and its domain; the identity is filled while the user is made and
// only read afterwards.
#pragma once

#include <string>

#include "directory/domain/domain.h"

namespace nc {

class User {
public:
    // The empty user: no name, no SID, and a domain of two empty names (not local).
    User();
    virtual ~User();
    User(const User&) = delete;
    User& operator=(const User&) = delete;

    // The flat domain name, a backslash and the name when both are non-empty, else the name alone
    // (possibly empty): "CORP\alice", ".\admin", "AzureAD\bob".
    std::string GetQualifiedName() const;

    // The user principal name when there is one; else the name, "@" and the DNS domain name when
    // that is non-empty; else the name, "@" and the flat domain name, even an empty one or ".".
    std::string GetUpn() const;

    // The name that keys the user's stored capabilities and preferences: the name.
    virtual std::string getLogonName() const;

    std::string name;  // the account name without domain; may be empty
    std::string upn;   // the user principal name; may be empty
    std::string sid;   // the account SID in string form; empty when no source knew it
    domain::Domain domain;
};

}  // namespace nc

namespace kestrov {

class User : public nc::User {
public:
    // On a computer joined to Azure AD only, an account of the flat domain "AzureAD" is known by
    // its user principal name (empty when it has none); every other account by its name.
    std::string getLogonName() const override;
};

}  // namespace kestrov
