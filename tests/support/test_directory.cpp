/*
 * Runs a private slapd for one test. The constructor writes the configuration, forks the server,
 * waits for its port and loads the base entries through ldapadd. The static helpers only build
 * LDIF text, which add() hands to ldapadd at url(). pid_ is the state that the rest hangs on: it
 * is positive only between a successful start() and stop(), and both ending that process and
 * running() depend on it.
 */
#include "tests/support/test_directory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/sim/directory.h"
#include "platform/sim/domain_accounts.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/program_run.h"

namespace qvtest {
namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kLdapAdd = "/usr/bin/ldapadd";
// This name and password serve twice, as rootdn and rootpw in the configuration and as ldapadd's
// bind in add(), so the two uses must agree. The rootdn needs no entry of its own, which lets it
// load the first entries into an empty database.
constexpr const char* kAdminDn = "cn=admin";
constexpr const char* kAdminPassword = "test-directory-admin";

// Loaded after core.schema and cosine.schema, which supply the other classes the entries use:
// groupOfNames for groups and domain for the dc entries.
constexpr const char* kSchema = R"(
attributetype ( 1.3.6.1.4.1.55555.1.1 NAME 'userPrincipalName'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.55555.1.2 NAME 'objectCategory'
  EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.55555.1.3 NAME 'msDS-UserPasswordExpiryTimeComputed'
  EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
objectclass ( 1.3.6.1.4.1.55555.2.1 NAME 'user' SUP top STRUCTURAL
  MUST cn
  MAY ( userPrincipalName $ objectCategory $ msDS-UserPasswordExpiryTimeComputed $
        userPassword $ description ) )
objectclass ( 1.3.6.1.4.1.55555.2.2 NAME 'container' SUP top STRUCTURAL MUST cn )
)";

// Parents come before their children, because ldapadd sends the entries in order and the server
// refuses one whose parent does not exist. A blank line ends each entry.
std::string baseEntries()
{
    return std::string(R"(dn: dc=com
objectClass: domain
dc: com

dn: dc=example,dc=com
objectClass: domain
dc: example

dn: DC=corp,DC=example,DC=com
objectClass: domain
dc: corp

dn: CN=Users,DC=corp,DC=example,DC=com
objectClass: container
cn: Users

dn: CN=Computers,DC=corp,DC=example,DC=com
objectClass: container
cn: Computers

dn: )") + TestDirectory::kComputerDn + R"(
objectClass: user
cn: QV-WKS01
objectCategory: computer
userPassword: )" + TestDirectory::kComputerPassword + R"(

dn: )" + TestDirectory::kUserDn + R"(
objectClass: user
cn: jdoe
objectCategory: person
userPrincipalName: )" + TestDirectory::kUserUpn + "\n";
}

// A completed TCP connection is the whole check; no LDAP request is sent.
bool accepts(std::uint16_t port)
{
    try {
        const int fd = connectToLoopback(port);
        ::close(fd);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

TestDirectory::TestDirectory()
{
    // Checked before any fork: a missing program would otherwise show only as a child that exits
    // with 127.
    if (::access(kSlapd, X_OK) != 0)
        throw std::runtime_error("the test directory needs slapd: install the package slapd");
    if (::access(kLdapAdd, X_OK) != 0)
        throw std::runtime_error("the test directory needs ldapadd: install the package ldap-utils");
    start();
    add(baseEntries());
}

TestDirectory::~TestDirectory()
{
    try {
        stop();
    } catch (...) {
    }
}

std::string TestDirectory::url() const
{
    return "ldap://127.0.0.1:" + std::to_string(port_) + "/";
}

void TestDirectory::start()
{
    // slapd does not create its database directory, so it must exist before the server starts.
    const std::string db = folder_.file("db");
    ::mkdir(db.c_str(), 0700);
    folder_.write("qv.schema", kSchema);
    // Order matters in this text: the global settings precede the database line, and the overlay
    // belongs to the database above it. The empty suffix lets one database hold the tree from
    // dc=com down. slapd applies the first access rule that matches, so the userPassword rule
    // stands before the general one: a bind may check a password, but no ordinary client can read
    // it.
    const std::string conf = folder_.write(
        "slapd.conf",
        "include /etc/ldap/schema/core.schema\n"
        "include /etc/ldap/schema/cosine.schema\n"
        "include " + folder_.file("qv.schema") + "\n"
        "pidfile " + folder_.file("slapd.pid") + "\n"
        "modulepath /usr/lib/ldap\n"
        "moduleload back_mdb\n"
        "moduleload memberof\n"
        "disallow bind_anon\n"
        "require authc\n"
        "database mdb\n"
        "suffix \"\"\n"
        "rootdn \"" + std::string(kAdminDn) + "\"\n"
        "rootpw " + kAdminPassword + "\n"
        "directory " + db + "\n"
        "maxsize 16777216\n"
        // A test's directory lives as long as the test: no need to wait for the disk.
        "dbnosync\n"
        "overlay memberof\n"
        "access to attrs=userPassword by anonymous auth by * none\n"
        "access to * by users read by * none\n");

    // The port was free a moment ago; should another process take it first, slapd ends at once
    // and another port is tried.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = unusedLoopbackPort();
        const std::string listen = "ldap://127.0.0.1:" + std::to_string(port_) + "/";
        const std::string log = folder_.file("slapd.log");
        // With -d, even at level 0, slapd stays in the foreground, so the forked child's id
        // remains the server's own.
        std::vector<std::string> args{kSlapd, "-f", conf, "-h", listen, "-d", "0"};
        std::vector<char*> argv;
        // The pointers refer into `args`, which must stay unchanged until execve. Both are built
        // before the fork, so the child need not allocate memory.
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        char* noEnvironment[] = {nullptr};
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("cannot start slapd: fork failed");
        if (child == 0) {
            // Should the test process die without its destructors, the server goes with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // A parent that died before prctl took effect would send no signal; the changed parent
            // id reveals that case.
            if (::getppid() != parent) ::_exit(127);
            // The server's output goes to a file so that the exceptions below can quote it.
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            ::execve(kSlapd, argv.data(), noEnvironment);
            ::_exit(127);
        }

        // Until the port accepts, within a bound; slapd starts in a fraction of a second.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        bool ended = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // Looked at before the port: once the child has ended, whatever accepts there is
            // another process.
            if (::waitpid(child, &status, WNOHANG) == child) {
                ended = true;
                break;
            }
            if (accepts(port_)) {
                // Set only once the port accepts, which also ends the loop over attempts.
                pid_ = child;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A child still alive at the deadline is killed and reaped, and the start fails without
        // trying another port. Only a child that ended by itself leads to a new attempt.
        if (pid_ < 0 && !ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            throw std::runtime_error("slapd did not accept connections in time: " +
                                     readFile(log));
        }
        // Attempts count from 0 to 4, so this is the last; after an earlier one the loop goes on
        // with a new port.
        if (pid_ < 0 && attempt == 4)
            throw std::runtime_error("slapd ended at start: " + readFile(log));
    }
}

void TestDirectory::add(const std::string& ldif) const
{
    // Each call overwrites the same file. ldapadd stops at the first refused entry, so those
    // before it stay in the directory when this throws.
    const std::string file = folder_.write("add.ldif", ldif);
    const ProgramRun run = runProgram(
        kLdapAdd, {"-x", "-H", url(), "-D", kAdminDn, "-w", kAdminPassword, "-f", file});
    if (run.status != 0) throw std::runtime_error("ldapadd failed: " + run.err + run.out);
}

std::string TestDirectory::userDn(const std::string& cn)
{
    // `cn` goes in as it is, so characters that a DN escapes must not occur in it.
    return "CN=" + cn + ",CN=Users," + kDomainDn;
}

std::string TestDirectory::userEntry(const std::string& cn, const std::string& upn,
                                     const std::string& extraLines)
{
    std::string ldif =
        "dn: " + userDn(cn) + "\nobjectClass: user\ncn: " + cn + "\nobjectCategory: person\n";
    // `extraLines` must end with a newline of its own, since the last "\n" is the blank line that
    // closes the entry.
    if (!upn.empty()) ldif += "userPrincipalName: " + upn + "\n";
    return ldif + extraLines + "\n";
}

// The name comes in two forms because only the DN is escaped: the value a\,b goes with the line
// "cn: a,b". Passing the whole line also allows "cn::", which marks a base64 value.
std::string TestDirectory::groupEntry(const std::string& rdnValue, const std::string& cnLine,
                                      const std::string& memberDn)
{
    return "dn: CN=" + rdnValue + ",CN=Users," + kDomainDn + "\nobjectClass: groupOfNames\n" +
           cnLine + "\nmember: " + memberDn + "\n\n";
}

std::string TestDirectory::escapedNameGroups(const std::string& memberDn)
{
    // The C++ literals double each backslash: "x\\=y" reaches the LDIF as x\=y.
    return groupEntry("a\\,b", "cn: a,b", memberDn) +
           groupEntry("R&D \\+ Ops", "cn: R&D + Ops", memberDn) +
           groupEntry("x\\=y", "cn: x=y", memberDn) + groupEntry("\\#hash", "cn: #hash", memberDn) +
           // " lead and trail " in base64: LDIF keeps no blanks at the ends of a plain value.
           groupEntry("\\ lead and trail\\ ", "cn:: IGxlYWQgYW5kIHRyYWlsIA==", memberDn) +
           groupEntry("Équipe \\\"Nord\\\"", "cn: Équipe \"Nord\"", memberDn);
}

std::string TestDirectory::addUser(const std::string& cn, const std::string& upn,
                                   const std::string& extraLines) const
{
    add(userEntry(cn, upn, extraLines));
    return userDn(cn);
}

void TestDirectory::serve(const std::string& host, std::uint16_t port) const
{
    qvsim::setDirectoryEndpoint(host, port, url());
    // These are the credentials that baseEntries() stored, so the machine's bind succeeds against
    // this server.
    qvsim::setComputerAccount({kComputerDn, kComputerPassword});
}

void TestDirectory::stop()
{
    if (pid_ <= 0) return;
    const pid_t child = pid_;
    // Cleared before the waiting starts, so running() is false from here on and a second call,
    // such as the destructor's, returns at once.
    pid_ = -1;
    ::kill(child, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t reaped = ::waitpid(child, nullptr, WNOHANG);
        // An error other than EINTR means there is no such child left to wait for, so it counts as
        // stopped.
        if (reaped == child || (reaped < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace qvtest
