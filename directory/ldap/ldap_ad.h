// nc::ad::LdapAD: a short-lived client of the Active Directory Global Catalog for one user, known
// by user principal name. Each caller builds one on the spot, connects, runs one query and lets it
// go, which closes the connection. It answers which directory groups the user belongs to and when
// the user's password expires; a bare connection serves as a reachability probe.
//
// The process runs as LocalSystem, so every query binds as the computer's own domain account.
// Every result message and value list the LDAP client hands out is released on every path.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

struct ldap;

namespace nc::ad {

// Group names by the DNS name of their domain, both lower case (ASCII).
using GroupMap = std::map<std::string, std::set<std::string>>;

class LdapAD {
public:
    // Makes no connection. The UPN may be empty for a connection-only probe.
    LdapAD(const std::string& userUpn, const std::string& server, std::int32_t timeoutSeconds);
    // Closes the connection, if one is held.
    ~LdapAD();
    LdapAD(const LdapAD&) = delete;
    LdapAD& operator=(const LdapAD&) = delete;

    // Opens the connection to the server's Global Catalog port; throws LdapADException, and a
    // failed attempt leaves no connection behind.
    void connect();

    // Fills `groups` with the user's groups (memberOfGroup of each memberOf DN: the plain name of
    // its first CN under the domain its DC components name, or the server's name when there are
    // none; a value that is not a DN is passed over) and returns it; empty when the user belongs
    // to no group. Throws LdapADException.
    GroupMap& queryUserGroups(GroupMap& groups);

    // The user's "msDS-UserPasswordExpiryTimeComputed" (a FILETIME count), 0 when absent or not
    // single. Throws LdapADException, and the standard text-to-integer errors for a value without
    // digits or beyond 64 bits.
    std::int64_t getUserPasswordExpiredTime();

private:
    void _setSessionOptions();
    void _bind();
    // The search filter for the user, after the refusal of unsafe input.
    std::u16string _userFilter() const;
    // Searches for the user with one attribute; the result message is released on every path.
    class SearchResult;
    SearchResult _searchUser(const std::u16string& attribute);
    std::uint32_t _requestUserGroups(SearchResult& result);
    void _getUserGroups(GroupMap& groups, SearchResult& result);

    std::u16string userUpn_;
    std::u16string server_;
    std::int32_t timeout_;
    ldap* connection_ = nullptr;
};

}  // namespace nc::ad
