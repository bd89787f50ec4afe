// A real directory server for tests: OpenLDAP's slapd on 127.0.0.1 at a free port, with a
// configuration and schema written into the test's own temporary folder, the memberOf overlay,
// and entries loaded through the server with ldapadd (so that memberOf is maintained). The
// fixture owns the slapd process by its id and stops only that process.
//
// The schema is the test's own: the structural class `user` with `userPrincipalName`,
// `objectCategory` and `msDS-UserPasswordExpiryTimeComputed` as multi-valued text (so that a value
// without digits, or two values, can be stored), and `container` for CN=Users and the like.
// Groups are `groupOfNames`; a group names its members, and the server adds memberOf to them.
// Anonymous binds are refused: a client binds as the computer account or as the administrator.
//
// Without slapd (package slapd) or ldapadd (package ldap-utils) the constructor throws
// std::runtime_error naming the package.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "tests/support/temp_dir.h"

namespace qvtest {

class TestDirectory {
public:
    // The domain the base entries make: corp.example.com, with CN=Users and CN=Computers.
    static constexpr const char* kDomainDn = "DC=corp,DC=example,DC=com";
    static constexpr const char* kComputerDn = "CN=QV-WKS01,CN=Computers,DC=corp,DC=example,DC=com";
    static constexpr const char* kComputerPassword = "Machine-Account-Secret-1";
    // jdoe@corp.example.com, without groups and without an expiry value.
    static constexpr const char* kUserDn = "CN=jdoe,CN=Users,DC=corp,DC=example,DC=com";
    static constexpr const char* kUserUpn = "jdoe@corp.example.com";

    // Starts the server and loads the base entries: dc=com, dc=example, dc=corp, CN=Users,
    // CN=Computers, the computer account and jdoe. Waits (boundedly) until the port accepts.
    TestDirectory();
    // Stops the server, if it still runs.
    ~TestDirectory();
    TestDirectory(const TestDirectory&) = delete;
    TestDirectory& operator=(const TestDirectory&) = delete;

    std::uint16_t port() const { return port_; }
    // "ldap://127.0.0.1:<port>/"
    std::string url() const;
    pid_t pid() const { return pid_; }

    // Adds the entries of the LDIF text with ldapadd as the directory's administrator; throws
    // std::runtime_error with ldapadd's message when the server refuses one.
    void add(const std::string& ldif) const;

    // The LDIF of a user entry under CN=Users (ending with its blank line), for one add() of
    // several entries, and its DN.
    static std::string userEntry(const std::string& cn, const std::string& upn,
                                 const std::string& extraLines = "");
    static std::string userDn(const std::string& cn);

    // The LDIF of a group (groupOfNames) under CN=Users with one member: `rdnValue` is its name as
    // the DN writes it (escaped), `cnLine` its "cn" line.
    static std::string groupEntry(const std::string& rdnValue, const std::string& cnLine,
                                  const std::string& memberDn);
    // The LDIF of six groups under CN=Users whose names hold the characters a DN escapes, "a,b",
    // "R&D + Ops", "x=y", "#hash", " lead and trail " and "Équipe \"Nord\"", each with the member.
    static std::string escapedNameGroups(const std::string& memberDn);

    // Adds a user entry under CN=Users: the UPN (none when empty) and extra LDIF attribute lines
    // ("msDS-UserPasswordExpiryTimeComputed: 1\n"). Returns its DN.
    std::string addUser(const std::string& cn, const std::string& upn,
                        const std::string& extraLines = "") const;

    // Makes the simulated machine reach this server as (host, port) and bind as the computer
    // account (qvsim::setDirectoryEndpoint, qvsim::setComputerAccount).
    void serve(const std::string& host = "corp.example.com", std::uint16_t port = 3268) const;

    // Stops the server now (SIGTERM, then SIGKILL after a bounded wait) and reaps it.
    void stop();
    bool running() const { return pid_ > 0; }

private:
    void start();

    TempDir folder_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace qvtest
