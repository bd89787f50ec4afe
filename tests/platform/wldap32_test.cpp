// The wldap32 stand-in over OpenLDAP against a real slapd: endpoints of the simulated network, the
// computer's own bind, wldap32's codes and UTF-16 values, records, live counts, failure injection
// and holds; and the test directory fixture itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/sim/calls.h"
#include "platform/sim/directory.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/machine.h"
#include "platform/winldap.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/test_directory.h"

namespace {

using namespace std::chrono_literals;
using qvtest::TestDirectory;

// Copies a null-terminated value list into strings, so that tests can compare whole lists and
// still free the original afterwards. A null list gives an empty vector, so a failed lookup shows
// up as a mismatch instead of a crash.
std::vector<std::u16string> texts(PWCHAR* list)
{
    std::vector<std::u16string> out;
    for (PWCHAR* value = list; value != nullptr && *value != nullptr; ++value) out.emplace_back(*value);
    return out;
}

// One directory serves the whole suite, while the simulator's state is renewed around each test.
// Tests must unbind handles and free results and value lists themselves, because TearDown counts
// what is still live.
class Wldap32Test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        directory_ = std::make_unique<TestDirectory>();
        // The three "many" users share one userPrincipalName, so a single filter matches three
        // entries, which the size limit test needs. The non-ASCII group name and description
        // exercise the conversion to UTF-16.
        directory_->add(TestDirectory::userEntry("ana", "ana@corp.example.com", "description: Zoë\n") +
                        TestDirectory::userEntry("many1", "many@corp.example.com") +
                        TestDirectory::userEntry("many2", "many@corp.example.com") +
                        TestDirectory::userEntry("many3", "many@corp.example.com") +
                        "dn: cn=Équipe,CN=Users,DC=corp,DC=example,DC=com\nobjectClass: groupOfNames\n"
                        "cn: Équipe\nmember: CN=ana,CN=Users,DC=corp,DC=example,DC=com\n");
    }
    static void TearDownTestSuite() { directory_.reset(); }

    void SetUp() override
    {
        // Reset goes before serve(), since the tests bind to corp.example.com without mapping that
        // name themselves and need the setup to survive into the test body.
        qvsim::reset();
        directory_->serve();
    }
    void TearDown() override
    {
        // Checked before the reset below, so the counts reflect what the test body itself left
        // behind.
        EXPECT_EQ(qvsim::liveLdapConnections(), 0u);
        EXPECT_EQ(qvsim::liveLdapMessages(), 0u);
        EXPECT_EQ(qvsim::liveLdapValueLists(), 0u);
        qvsim::reset();
    }

    // A connected handle bound as the computer; released by the caller.
    static LDAP* bound(const char16_t* host = u"corp.example.com")
    {
        // ldap_initW takes a pointer to mutable characters, so the literal is copied into a local
        // string first.
        std::u16string name = host;
        LDAP* ld = ldap_initW(name.data(), LDAP_GC_PORT);
        EXPECT_NE(ld, nullptr);
        // Null name and null credentials with the negotiate method mean the bind uses the
        // computer's own identity, which setComputerAccount can change.
        EXPECT_EQ(ldap_bind_sW(ld, nullptr, nullptr, LDAP_AUTH_NEGOTIATE), LDAP_SUCCESS);
        return ld;
    }

    // Searches the whole subtree for one userPrincipalName and asks for a single attribute, so
    // other attributes are absent from the result even when the entry has them. The caller frees
    // *res with ldap_msgfree.
    static ULONG search(LDAP* ld, const std::u16string& upn, const char16_t* attribute,
                        LDAPMessage** res)
    {
        std::u16string filter = u"(userPrincipalName=" + upn + u")";
        std::u16string name = attribute;
        // The attribute list has no length argument; the trailing null ends it.
        PWCHAR attrs[] = {name.data(), nullptr};
        l_timeval timeout{10, 0};
        return ldap_search_stW(ld, nullptr, LDAP_SCOPE_SUBTREE, filter.data(), attrs, 0, &timeout,
                               res);
    }

    static inline std::unique_ptr<TestDirectory> directory_;
};

TEST_F(Wldap32Test, HostsReachOnlyTheirMappedLoopbackEndpoints)
{
    std::u16string mixedCase = u"CORP.Example.com";
    LDAP* ld = ldap_initW(mixedCase.data(), LDAP_GC_PORT);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(qvsim::ldapConnections().at(0).connected, false) << "ldap_initW connects nowhere";
    EXPECT_EQ(ldap_connect(ld, nullptr), LDAP_SUCCESS) << "host names compared without case";
    EXPECT_EQ(ldap_unbind(ld), LDAP_SUCCESS);

    std::u16string unknown = u"dc.elsewhere.example";
    // Creating the handle works even for a host with no mapping; the failure only appears at
    // ldap_connect. The handle still has to be unbound.
    ld = ldap_initW(unknown.data(), LDAP_GC_PORT);
    l_timeval timeout{5, 0};
    EXPECT_EQ(ldap_connect(ld, &timeout), LDAP_SERVER_DOWN);
    EXPECT_EQ(LdapGetLastError(), LDAP_SERVER_DOWN);
    ldap_unbind(ld);

    std::u16string other = u"corp.example.com";
    ld = ldap_initW(other.data(), LDAP_PORT);  // mapped is 3268 only
    EXPECT_EQ(ldap_connect(ld, &timeout), LDAP_SERVER_DOWN);
    ldap_unbind(ld);

    // Unlike the unknown host above, this name is mapped, but to a port without a listener. Both
    // cases must report the same code.
    qvsim::setDirectoryEndpoint("quiet.example", LDAP_GC_PORT,
                                "ldap://127.0.0.1:" + std::to_string(qvtest::unusedLoopbackPort()));
    std::u16string quiet = u"quiet.example";
    ld = ldap_initW(quiet.data(), LDAP_GC_PORT);
    EXPECT_EQ(ldap_connect(ld, &timeout), LDAP_SERVER_DOWN) << "nothing listens there";
    ldap_unbind(ld);

    // Each URL breaks one rule: an address outside loopback, a host name other than localhost, a
    // scheme other than ldap, a port above 65535, or an octet above 255.
    for (const char* url : {"ldap://10.1.2.3:389/", "ldap://192.168.0.1/", "ldap://dc.example.com/",
                            "ldaps://127.0.0.1:636/", "http://127.0.0.1/", "ldap://127.0.0.1:99999/",
                            "ldap://127.0.0.256/"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(qvsim::setDirectoryEndpoint("x", 389, url), std::invalid_argument);
    }
    for (const char* url : {"ldap://localhost:389/", "ldap://[::1]:389", "ldap://127.9.8.7"})
        EXPECT_NO_THROW(qvsim::checkDirectoryEndpointUrl(url)) << url;
}

TEST_F(Wldap32Test, NegotiateWithoutCredentialsBindsAsTheComputerAccount)
{
    LDAP* ld = bound();
    ldap_unbind(ld);

    // Keeps the right DN and changes only the password, so the refusal comes from the credentials.
    // The account is replaced before the next bind.
    qvsim::setComputerAccount({TestDirectory::kComputerDn, "not the password"});
    std::u16string host = u"corp.example.com";
    ld = ldap_initW(host.data(), LDAP_GC_PORT);
    EXPECT_EQ(ldap_bind_sW(ld, nullptr, nullptr, LDAP_AUTH_NEGOTIATE), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(LdapGetLastError(), LDAP_INVALID_CREDENTIALS);
    ldap_unbind(ld);

    qvsim::setComputerAccount({"", ""});
    ld = ldap_initW(host.data(), LDAP_GC_PORT);
    EXPECT_NE(ldap_bind_sW(ld, nullptr, nullptr, LDAP_AUTH_NEGOTIATE), LDAP_SUCCESS)
        << "the directory refuses anonymous binds";
    ldap_unbind(ld);

    const auto records = qvsim::ldapConnections();
    // One record from bound() and two from the handles made here; records outlast ldap_unbind.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].bindMethod, LDAP_AUTH_NEGOTIATE);
    // No DN was passed to the bind call, so the record holds none, even though the computer
    // account was used.
    EXPECT_EQ(records[0].bindDn, std::nullopt);
}

TEST_F(Wldap32Test, ValuesAndDnComponentsAreUtf16AndAnAbsentAttributeSaysSo)
{
    LDAP* ld = bound();
    LDAPMessage* res = nullptr;
    ASSERT_EQ(search(ld, u"ana@corp.example.com", u"memberOf", &res), LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld, res), 1u);
    LDAPMessage* entry = ldap_first_entry(ld, res);
    ASSERT_NE(entry, nullptr);
    std::u16string memberOf = u"memberOf";
    PWCHAR* groups = ldap_get_valuesW(ld, entry, memberOf.data());
    ASSERT_EQ(ldap_count_valuesW(groups), 1u);
    EXPECT_EQ(texts(groups), std::vector<std::u16string>{u"cn=Équipe,cn=Users,dc=corp,dc=example,dc=com"});
    EXPECT_EQ(qvsim::liveLdapValueLists(), 1u);

    PWCHAR* parts = ldap_explode_dnW(groups[0], 0);
    EXPECT_EQ(texts(parts), (std::vector<std::u16string>{u"cn=Équipe", u"cn=Users", u"dc=corp",
                                                         u"dc=example", u"dc=com"}));
    PWCHAR* values = ldap_explode_dnW(groups[0], 1);
    EXPECT_EQ(texts(values).front(), u"Équipe");
    // The three live lists are groups, parts and values; exploding a DN allocates a list that
    // needs its own ldap_value_freeW.
    EXPECT_EQ(qvsim::liveLdapValueLists(), 3u);
    EXPECT_EQ(ldap_value_freeW(parts), LDAP_SUCCESS);
    EXPECT_EQ(ldap_value_freeW(values), LDAP_SUCCESS);
    EXPECT_EQ(ldap_value_freeW(groups), LDAP_SUCCESS);
    EXPECT_EQ(ldap_value_freeW(groups), LDAP_PARAM_ERROR) << "a list freed twice";

    // The fixture gives ana a description, but this search requested only memberOf, so the lookup
    // must fail as if the attribute did not exist.
    std::u16string absent = u"description";
    EXPECT_EQ(ldap_get_valuesW(ld, entry, absent.data()), nullptr) << "not asked for";
    EXPECT_EQ(LdapGetLastError(), LDAP_NO_SUCH_ATTRIBUTE);

    // Only res counts as a live message. The entry from ldap_first_entry belongs to it and is not
    // freed separately.
    EXPECT_EQ(qvsim::liveLdapMessages(), 1u);
    EXPECT_EQ(ldap_msgfree(res), LDAP_SUCCESS);
    EXPECT_EQ(ldap_msgfree(res), LDAP_PARAM_ERROR) << "a result freed twice";
    ldap_unbind(ld);
}

TEST_F(Wldap32Test, TheSizeLimitReachesTheServer)
{
    LDAP* ld = ldap_initW(std::u16string(u"corp.example.com").data(), LDAP_GC_PORT);
    const ULONG two = 2;
    ASSERT_EQ(ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &two), LDAP_SUCCESS);
    ASSERT_EQ(ldap_bind_sW(ld, nullptr, nullptr, LDAP_AUTH_NEGOTIATE), LDAP_SUCCESS);
    LDAPMessage* res = nullptr;
    // Three entries match and the limit is 2, so the search returns an error code together with
    // two entries. The result must be freed despite the error.
    EXPECT_EQ(search(ld, u"many@corp.example.com", u"cn", &res), LDAP_SIZELIMIT_EXCEEDED);
    ASSERT_NE(res, nullptr) << "the entries that came are handed out";
    EXPECT_EQ(ldap_count_entries(ld, res), 2u);
    ldap_msgfree(res);
    ldap_unbind(ld);
}

TEST_F(Wldap32Test, InjectedFailuresAfterNCallsAndTheLastErrorOfEachThread)
{
    LDAP* ld = bound();
    // The last two arguments let one call through and then fail one: the first search succeeds,
    // the second times out, the third succeeds again.
    qvsim::injectFailure("ldap_search_stW", LDAP_TIMEOUT, 1, 1);
    LDAPMessage* res = nullptr;
    EXPECT_EQ(search(ld, u"ana@corp.example.com", u"cn", &res), LDAP_SUCCESS);
    ldap_msgfree(res);
    EXPECT_EQ(search(ld, u"ana@corp.example.com", u"cn", &res), LDAP_TIMEOUT);
    // res still held the pointer freed above, so this shows that a failing search clears the
    // output.
    EXPECT_EQ(res, nullptr);
    EXPECT_EQ(LdapGetLastError(), LDAP_TIMEOUT);
    // std::launch::async forces a new thread. A deferred call would run inside get() on this
    // thread and read LDAP_TIMEOUT.
    EXPECT_EQ(std::async(std::launch::async, [] { return LdapGetLastError(); }).get(), LDAP_SUCCESS)
        << "the last error is the calling thread's";
    EXPECT_EQ(search(ld, u"ana@corp.example.com", u"cn", &res), LDAP_SUCCESS) << "once only";
    ldap_msgfree(res);

    qvsim::injectFailure("ldap_initW", LDAP_NO_MEMORY);
    std::u16string host = u"corp.example.com";
    EXPECT_EQ(ldap_initW(host.data(), LDAP_GC_PORT), nullptr);
    EXPECT_EQ(LdapGetLastError(), LDAP_NO_MEMORY);
    ldap_unbind(ld);
}

TEST_F(Wldap32Test, AHeldCallWaitsUntilReleased)
{
    LDAP* ld = bound();
    qvsim::holdCalls("ldap_search_stW");
    // The search needs its own thread, because a held call blocks its caller and this thread has
    // to do the releasing.
    auto searching = std::async(std::launch::async, [ld] {
        LDAPMessage* res = nullptr;
        const ULONG rc = search(ld, u"ana@corp.example.com", u"cn", &res);
        ldap_msgfree(res);
        return rc;
    });
    ASSERT_TRUE(qvsim::waitUntilHeld("ldap_search_stW", 1, 10s));
    // Waiting for the hold first proves that the search has reached it, so the unfinished future
    // means blocked rather than not yet started.
    EXPECT_EQ(searching.wait_for(0s), std::future_status::timeout);
    qvsim::releaseCalls("ldap_search_stW");
    // get() comes after the release, or it would wait on the held call, and before the unbind,
    // because the other thread uses ld until it returns.
    EXPECT_EQ(searching.get(), LDAP_SUCCESS);
    ldap_unbind(ld);
}

TEST(TestDirectoryFixture, StartsOnLoopbackAndStopsOnlyItsOwnProcess)
{
    // Declared outside the inner block so that the process can still be looked up after the
    // fixture is destroyed.
    pid_t pid = -1;
    {
        TestDirectory directory;
        pid = directory.pid();
        ASSERT_GT(pid, 0);
        EXPECT_EQ(directory.url(), "ldap://127.0.0.1:" + std::to_string(directory.port()) + "/");
        const int fd = qvtest::connectToLoopback(directory.port());
        EXPECT_GE(fd, 0);
        ::close(fd);
        // The entry's parent does not exist in the directory, so the add is refused and surfaces
        // as an exception.
        EXPECT_THROW(directory.add("dn: cn=orphan,cn=nowhere,dc=nothing\nobjectClass: container\n"
                                   "cn: orphan\n"),
                     std::runtime_error);
    }
    // Signal 0 delivers nothing and only checks that the process exists. An exited child that
    // nobody has waited for would still be found, so ESRCH also shows that it was reaped.
    EXPECT_EQ(::kill(pid, 0), -1) << "the fixture's slapd is gone";
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
