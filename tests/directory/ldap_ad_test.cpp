// nc::ad::LdapAD against a real directory server (slapd on loopback) through the wldap32 stand-in.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "directory/ldap/ldap_ad.h"
#include "directory/ldap/ldap_ad_exception.h"
#include "platform/sim/directory.h"
#include "platform/sim/domain_accounts.h"
#include "platform/winldap.h"
#include "tests/directory/ldap_fixture.h"
#include "tests/support/loopback_socket.h"

namespace {

using nc::ad::GroupMap;
using nc::ad::LdapAD;
using nc::ad::LdapADException;
using qvtest::expectThrows;
using qvtest::LogLine;

// The host name under which the simulated endpoint is registered with port 3268; taking that pair
// away makes connect() fail with 81.
constexpr const char* kServer = "corp.example.com";

bool contains(const std::vector<LogLine>& lines, const LogLine& line)
{
    // Lines are compared without their indentation, so nesting in the log does not matter, but
    // level and text must be equal in full.
    for (const auto& l : qvtest::unindented(lines))
        if (l == line) return true;
    return false;
}

// The users and groups of the suite, one per case, added once.
class LdapADTest : public qvtest::DirectoryTest {
protected:
    // Entries stay in the directory for the whole suite. Tests that call qvsim::reset() only set
    // the membership and serve the directory again; they do not add the entries again.
    static void SetUpTestSuite()
    {
        DirectoryTest::SetUpTestSuite();
        const auto& d = directory();
        using qvtest::TestDirectory;
        // The member values of the groups below repeat these DNs, which is what ties the groups to
        // their users.
        const std::string grouped = TestDirectory::userDn("grouped");
        const std::string hash = TestDirectory::userDn("hash");
        const char* expiry = "msDS-UserPasswordExpiryTimeComputed: ";
        // Each UPN stands for one outcome. The two twins share a UPN and so give two results; the
        // three triples exceed the size limit of 2 set by connect(). The exp- users differ in the
        // text or the number of their expiry values, down to none at all for exp-none.
        d.add(TestDirectory::userEntry("grouped", "grouped@corp.example.com") +
              TestDirectory::userEntry("hash", "a#b@corp.example.com") +
              TestDirectory::userEntry("lonely", "lonely@corp.example.com") +
              TestDirectory::userEntry("twin1", "twin@corp.example.com") +
              TestDirectory::userEntry("twin2", "twin@corp.example.com") +
              TestDirectory::userEntry("triple1", "triple@corp.example.com") +
              TestDirectory::userEntry("triple2", "triple@corp.example.com") +
              TestDirectory::userEntry("triple3", "triple@corp.example.com") +
              TestDirectory::userEntry("exp-number", "exp-number@corp.example.com",
                                       expiry + std::string("133900000000000000\n")) +
              TestDirectory::userEntry("exp-junk", "exp-junk@corp.example.com",
                                       expiry + std::string("-12abc\n")) +
              TestDirectory::userEntry("exp-none", "exp-none@corp.example.com") +
              TestDirectory::userEntry("exp-two", "exp-two@corp.example.com",
                                       expiry + std::string("1\n") + expiry + "2\n") +
              TestDirectory::userEntry("exp-abc", "exp-abc@corp.example.com",
                                       expiry + std::string("abc\n")) +
              TestDirectory::userEntry("exp-big", "exp-big@corp.example.com",
                                       expiry + std::string("99999999999999999999\n")));
        // Groups name their members; the server's memberOf overlay gives each member its memberOf
        // values, as the group DNs were written.
        d.add("dn: dc=emea,DC=corp,DC=example,DC=com\nobjectClass: domain\ndc: emea\n\n"
              "dn: ou=Groups,dc=emea,DC=corp,DC=example,DC=com\nobjectClass: organizationalUnit\n"
              "ou: Groups\n\n"
              "dn: o=lab\nobjectClass: organization\no: lab\n\n"
              "dn: cn=Domain Admins,cn=Users,dc=corp,dc=example,dc=com\nobjectClass: groupOfNames\n"
              "cn: Domain Admins\nmember: " + grouped + "\n\n"
              "dn: cn=Sales,ou=Groups,dc=emea,dc=corp,dc=example,dc=com\n"
              "objectClass: groupOfNames\ncn: Sales\nmember: " + grouped + "\n\n"
              "dn: cn=Lab Team,o=lab\nobjectClass: groupOfNames\ncn: Lab Team\nmember: " + grouped +
              "\n\n"
              "dn: cn=Équipe Ventes,dc=corp,dc=example,dc=com\nobjectClass: groupOfNames\n"
              "cn: Équipe Ventes\nmember: " + grouped + "\n\n"
              "dn: cn=Hash Group,cn=Users,dc=corp,dc=example,dc=com\nobjectClass: groupOfNames\n"
              "cn: Hash Group\nmember: " + hash + "\n");
        // A member of the groups whose names hold the characters a DN escapes; slapd hands their
        // DNs out with hexadecimal escapes ("cn=a\\2Cb,cn=Users,...").
        d.add(TestDirectory::userEntry("escaped", "escaped@corp.example.com") +
              TestDirectory::escapedNameGroups(TestDirectory::userDn("escaped")));
    }

    // Runs one whole session with a timeout of 30 seconds. The connection ends with the local
    // object, also when a step throws, so callers can check afterwards that nothing is left open.
    static GroupMap groupsOf(const std::string& upn, const std::string& server = kServer)
    {
        LdapAD ldap(upn, server, 30);
        ldap.connect();
        GroupMap groups;
        return ldap.queryUserGroups(groups);
    }

    // The same session for the password expiry: connect() comes first because the query refuses to
    // run without a connection.
    static std::int64_t expiryOf(const std::string& upn)
    {
        LdapAD ldap(upn, kServer, 30);
        ldap.connect();
        return ldap.getUserPasswordExpiredTime();
    }

    // Uses EXPECT_EQ because GoogleTest's ASSERT macros cannot be used in a function that returns
    // a value. The test therefore goes on after a wrong count, and the empty record keeps front()
    // from being called on an empty list.
    static qvsim::LdapConnectionRecord onlyConnection()
    {
        const auto records = qvsim::ldapConnections();
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? qvsim::LdapConnectionRecord{} : records.front();
    }
};

TEST_F(LdapADTest, ConstructionAsksNothingAndConnectSetsTheSessionOptionsInOrder)
{
    {
        // The inner block ends this object before the record is read, so that the unbinding can be
        // checked as well.
        LdapAD ldap("jdoe@corp.example.com", kServer, 30);
        EXPECT_TRUE(qvsim::ldapConnections().empty());
        const auto lines = logged([&] { ldap.connect(); });
        const auto debug = qvtest::unindented(lines);
        const std::vector<LogLine> expected{
            {"DEBUG", "Setting session options timeout: 30 seconds"},
            {"DEBUG", "Setting connect timeout: 30 seconds"},
            {"DEBUG", "Connect finish"}};
        EXPECT_EQ(debug, expected);
        EXPECT_EQ(qvsim::liveLdapConnections(), 1u);
    }
    const auto record = onlyConnection();
    EXPECT_EQ(record.host, kServer);
    EXPECT_EQ(record.port, 3268u);
    // Order counts here, because the failure cases of the next test pick an option by its
    // position. A size limit of 2 is the smallest that still tells a single user from several. The
    // connect timeout is not among these options; it is recorded separately below.
    const std::vector<std::pair<int, std::int64_t>> expected{
        {LDAP_OPT_PROTOCOL_VERSION, 3}, {LDAP_OPT_SIZELIMIT, 2}, {LDAP_OPT_ENCRYPT, 1},
        {LDAP_OPT_TIMELIMIT, 30},       {LDAP_OPT_SEND_TIMEOUT, 30}};
    std::vector<std::pair<int, std::int64_t>> options;
    for (const auto& option : record.options) options.emplace_back(option.option, option.value);
    EXPECT_EQ(options, expected);
    EXPECT_EQ(record.connectTimeoutSeconds, 30);
    EXPECT_TRUE(record.connected);
    EXPECT_TRUE(record.unbound) << "the object's end closes the connection";
}

// Each failure of connect, with the session-options log line written only once the third option
// is set.
TEST_F(LdapADTest, ConnectFailuresRaiseTheLdapErrorAndLeaveNoConnection)
{
    struct Case {
        const char* name;
        // Called after the reset and the new set-up of each round, so what it injects or removes
        // is still in force when connect() runs.
        std::function<void()> arrange;
        std::string text;
        std::int32_t code;
        bool optionsLine;
    };
    // A loopback port with no listener, so the endpoint is mapped but the connection is refused.
    // This gives the same code 81 as a host with no mapping.
    const std::uint16_t silentPort = qvtest::unusedLoopbackPort();
    // The last two arguments of injectFailure are the number of failures and the number of calls
    // let through first. With 1, 2 the protocol version and the size limit are set and the third
    // call, encrypt, fails. From 1, 3 on, the session-options line has already been logged, hence
    // the change to true.
    const std::vector<Case> cases{
        {"init", [] { qvsim::injectFailure("ldap_initW", LDAP_NO_MEMORY); },
         "Error on ldap init connection", 0x5a, false},
        {"protocol version", [] { qvsim::injectFailure("ldap_set_option", LDAP_PARAM_ERROR); },
         "Failed on ldap_set_option protocol version", 0x59, false},
        {"size limit", [] { qvsim::injectFailure("ldap_set_option", LDAP_PARAM_ERROR, 1, 1); },
         "Failed on ldap_set_option size limit", 0x59, false},
        {"encrypt", [] { qvsim::injectFailure("ldap_set_option", LDAP_PARAM_ERROR, 1, 2); },
         "Failed on ldap_set_option encrypt", 0x59, false},
        {"time limit", [] { qvsim::injectFailure("ldap_set_option", LDAP_PARAM_ERROR, 1, 3); },
         "Failed on ldap_set_option time limit", 0x59, true},
        {"send timeout", [] { qvsim::injectFailure("ldap_set_option", LDAP_PARAM_ERROR, 1, 4); },
         "Failed on ldap_set_option send timeout", 0x59, true},
        {"host not mapped", [] { qvsim::removeDirectoryEndpoint(kServer, 3268); },
         "Error connecting with ldap, error returned: 81", 81, true},
        {"nothing listening",
         [silentPort] {
             qvsim::setDirectoryEndpoint(kServer, 3268,
                                         "ldap://127.0.0.1:" + std::to_string(silentPort) + "/");
         },
         "Error connecting with ldap, error returned: 81", 81, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: the reset clears the previous round, membership and endpoint are set
        // up anew, and arrange() comes last because two of the cases change the endpoint that
        // serve() has just set.
        qvsim::reset();
        setMembership(qvtest::Membership::kDomain);
        directory().serve();
        c.arrange();
        {
            LdapAD ldap("jdoe@corp.example.com", kServer, 30);
            // The exception is caught inside the logged block, so the lines written before the
            // failure are still collected.
            const auto lines = logged([&] {
                expectThrows<LdapADException>([&] { ldap.connect(); }, "LDAP AD: " + c.text,
                                              c.code);
            });
            EXPECT_EQ(contains(lines, {"DEBUG", "Setting session options timeout: 30 seconds"}),
                      c.optionsLine);
            // Code 81 comes from the connect step itself, and by then the connection is gone
            // although ldap still exists. For the other failures the count is checked only after
            // the block, when the object has ended.
            if (c.code == 81) {
                EXPECT_EQ(qvsim::liveLdapConnections(), 0u) << "released at once";
            }
        }
        EXPECT_EQ(qvsim::liveLdapConnections(), 0u);
    }
}

TEST_F(LdapADTest, QueriesNeedAConnectionAndBindAsTheComputerEachTime)
{
    {
        LdapAD ldap("jdoe@corp.example.com", kServer, 30);
        GroupMap groups;
        // Code 1024 goes with conditions the class finds itself, such as this one. A failed LDAP
        // call passes on its own result code instead, like the 49 of the refused bind below.
        expectThrows<LdapADException>([&] { ldap.queryUserGroups(groups); },
                                      "LDAP AD: Error, ldap is not connected", 1024);
        expectThrows<LdapADException>([&] { ldap.getUserPasswordExpiredTime(); },
                                      "LDAP AD: Error, ldap is not connected", 1024);
        EXPECT_TRUE(qvsim::ldapConnections().empty()) << "no stand-in call";
    }
    {
        LdapAD ldap("jdoe@corp.example.com", kServer, 30);
        ldap.connect();
        GroupMap groups;
        const auto lines = logged([&] { ldap.queryUserGroups(groups); });
        EXPECT_TRUE(contains(lines, {"DEBUG", "> LDAP binding()"}));
        // A second query on the same connection binds again, which brings the count below to 2.
        EXPECT_EQ(ldap.getUserPasswordExpiredTime(), 0);
    }
    const auto record = onlyConnection();
    EXPECT_EQ(record.binds, 2u);
    // A negotiate bind without a DN uses the credentials of the running process; in the simulation
    // these are the computer account's, which is why the wrong password set below makes it fail.
    EXPECT_EQ(record.bindMethod, LDAP_AUTH_NEGOTIATE);
    EXPECT_EQ(record.bindDn, std::nullopt);

    // Comes after onlyConnection(), which expects a single record. The wrong password does not
    // disturb connect(), because binding is left to the query, and that is where 49 (invalid
    // credentials) appears.
    qvsim::setComputerAccount({qvtest::TestDirectory::kComputerDn, "wrong password"});
    LdapAD ldap("jdoe@corp.example.com", kServer, 30);
    ldap.connect();
    GroupMap groups;
    expectThrows<LdapADException>([&] { ldap.queryUserGroups(groups); },
                                  "LDAP AD: Error binding ldap credentials, error returned: 49", 49);
}

TEST_F(LdapADTest, AHashInTheUpnIsEscapedAndTheUserFound)
{
    GroupMap groups;
    const auto lines = logged([&] { groups = groupsOf("a#b@corp.example.com"); });
    // The group was added as "Hash Group" and comes back in lower case, filed under the domain
    // taken from its DN.
    EXPECT_EQ(groups, (GroupMap{{"corp.example.com", {"hash group"}}}));
    EXPECT_TRUE(contains(lines, {"DEBUG", "Setting request timeout: 30 seconds"}));
    const auto record = onlyConnection();
    ASSERT_EQ(record.searches.size(), 1u);
    const auto& search = record.searches.front();
    EXPECT_EQ(search.base, std::nullopt);
    EXPECT_EQ(search.scope, LDAP_SCOPE_SUBTREE);
    // In an LDAP filter a character may be written as a backslash and its two-digit hexadecimal
    // code. "#" is 23, so a#b is sent as a\23b; the second backslash here belongs to the C++
    // literal.
    EXPECT_EQ(search.filter,
              "(&(objectClass=user)(objectCategory=person)(userPrincipalName=a\\23b@corp.example.com))");
    EXPECT_EQ(search.attributes, std::vector<std::string>{"memberOf"});
    EXPECT_EQ(search.timeoutSeconds, 30);
}

TEST_F(LdapADTest, AnUnsafeUpnIsRefusedBeforeAnySearch)
{
    const std::string unsafe = "\\%&*+/=?{}|<>();:,[]\"";
    ASSERT_EQ(unsafe.size(), 21u);
    for (const char c : unsafe) {
        // One character at a time, as in "a%b@x", so that a refusal can only come from that
        // character.
        const std::string upn = std::string("a") + c + "b@x";
        SCOPED_TRACE(upn);
        qvsim::reset();
        setMembership(qvtest::Membership::kDomain);
        directory().serve();
        for (const bool expiry : {false, true}) {
            // Each query gets an object of its own. Construction and connect() accept the UPN as
            // it is; the refusal comes from the query.
            LdapAD ldap(upn, kServer, 30);
            ldap.connect();
            GroupMap groups;
            expectThrows<LdapADException>(
                [&] {
                    if (expiry) ldap.getUserPasswordExpiredTime();
                    else ldap.queryUserGroups(groups);
                },
                "LDAP AD: Error, unsafe user input '" + upn + "'", 1024);
        }
        // The reset at the top of the round limits the records to the two connections just made,
        // and neither may have sent a search.
        for (const auto& record : qvsim::ldapConnections()) EXPECT_TRUE(record.searches.empty());
    }
}

TEST_F(LdapADTest, GroupsComeFromTheFirstCnUnderTheDomainOfTheDcComponents)
{
    // Sales has the components emea, corp, example and com, which joined by dots give its key. Lab
    // Team has none and is still listed under corp.example.com, in lower case although the server
    // was passed as "Corp.Example.COM". Lower-casing leaves non-ASCII letters alone, so "Équipe
    // Ventes" keeps its É.
    EXPECT_EQ(groupsOf("grouped@corp.example.com", "Corp.Example.COM"),
              (GroupMap{{"corp.example.com", {"domain admins", "lab team", "Équipe ventes"}},
                        {"emea.corp.example.com", {"sales"}}}));
}

TEST_F(LdapADTest, GroupNamesComeWithoutTheirDnEscapes)
{
    // 2C is the hexadecimal code of the comma, so cn=a\2Cb,cn=Users,... must give the single name
    // "a,b" and not end at "a". Spaces at either end belong to the name and are kept.
    EXPECT_EQ(groupsOf("escaped@corp.example.com"),
              (GroupMap{{"corp.example.com",
                         {"a,b", "r&d + ops", "x=y", "#hash", " lead and trail ",
                          "Équipe \"nord\""}}}));
}

TEST_F(LdapADTest, AUserWithoutGroupsHasAnEmptyMap)
{
    // The message is written at TRACE, so the level is lowered to that for the call. The previous
    // level is kept and put back afterwards.
    const int level = nc::logging::exchangeLevel(nc::logging::TRACE);
    GroupMap groups;
    const auto lines = logged([&] { groups = groupsOf("lonely@corp.example.com"); });
    nc::logging::exchangeLevel(level);
    EXPECT_TRUE(groups.empty());
    // A missing memberOf attribute counts as having no groups and raises nothing, unlike the other
    // ldap_get_valuesW failure injected in the next test.
    EXPECT_TRUE(contains(
        lines, {"TRACE", "LDAP return LDAP_NO_SUCH_ATTRIBUTE, user does not belong to any group"}));
}

TEST_F(LdapADTest, GroupQueryFailures)
{
    struct Case {
        const char* upn;
        const char* function;  // injected with `code`, or null
        std::string text;
        // Serves twice in the injected cases: as the error the function reports and as the code
        // the exception must carry.
        std::int32_t code;
    };
    // Two twins fit within the size limit of 2, so the search succeeds and the class itself
    // objects to the count with 1024. Three triples exceed it, so the search fails on its own with
    // 4, the LDAP code for an exceeded size limit.
    const std::vector<Case> cases{
        {"twin@corp.example.com", nullptr,
         "Error on quering ldap user groups, the query have 2 results for this user", 1024},
        {"triple@corp.example.com", nullptr, "Failed on ldap_search_s", 4},
        {"nobody@corp.example.com", nullptr, "Failed, ldap_search_s has zero entries", 1024},
        {"jdoe@corp.example.com", "ldap_search_stW", "Failed on ldap_search_s", 0x55},
        {"jdoe@corp.example.com", "ldap_first_entry", "Failed on ldap_first_entry", 0x52},
        {"jdoe@corp.example.com", "ldap_get_valuesW", "Failed on ldap_get_values", 0x54},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.upn) + " " + (c.function ? c.function : ""));
        // Nothing is reset between the cases, so each injected failure has to be used up by its
        // own query; one left over would strike the following case at the wrong step.
        if (c.function != nullptr) qvsim::injectFailure(c.function, static_cast<std::uint32_t>(c.code));
        expectThrows<LdapADException>([&] { groupsOf(c.upn); }, "LDAP AD: " + c.text, c.code);
        // groupsOf() has ended by now, so any count above zero would be a search result, value
        // list or connection that the failing path did not free.
        EXPECT_EQ(qvsim::liveLdapMessages(), 0u);
        EXPECT_EQ(qvsim::liveLdapValueLists(), 0u);
        EXPECT_EQ(qvsim::liveLdapConnections(), 0u);
    }
}

TEST_F(LdapADTest, PasswordExpiryValues)
{
    EXPECT_EQ(expiryOf("exp-number@corp.example.com"), 133900000000000000);
    // The number is read from the start of the text and stops at the first character that does not
    // fit, so "-12abc" gives -12.
    EXPECT_EQ(expiryOf("exp-junk@corp.example.com"), -12);
    // Two values are not treated as an error: the result is 0, the same as for a user without the
    // attribute.
    EXPECT_EQ(expiryOf("exp-two@corp.example.com"), 0);
    // Text that gives no number leaves as a standard exception and not as LdapADException. "abc"
    // has no leading digits, and the twenty nines of exp-big exceed 9223372036854775807, the
    // largest 64-bit signed value.
    EXPECT_THROW(expiryOf("exp-abc@corp.example.com"), std::invalid_argument);
    EXPECT_THROW(expiryOf("exp-big@corp.example.com"), std::out_of_range);
    expectThrows<LdapADException>(
        [] { expiryOf("twin@corp.example.com"); },
        "LDAP AD: Error on quering ldap user's password expiration time, the query have 2 results "
        "for this user",
        1024);
    expectThrows<LdapADException>([] { expiryOf("nobody@corp.example.com"); },
                                  "LDAP AD: Failed, ldap_search_s has zero entries", 1024);

    const int level = nc::logging::exchangeLevel(nc::logging::TRACE);
    // Starts at -1 so that the 0 expected below can only have come from the call.
    std::int64_t absent = -1;
    const auto lines = logged([&] { absent = expiryOf("exp-none@corp.example.com"); });
    nc::logging::exchangeLevel(level);
    EXPECT_EQ(absent, 0);
    EXPECT_TRUE(contains(
        lines, {"TRACE",
                "LDAP return LDAP_NO_SUCH_ATTRIBUTE, no expire time attribute for user password"}));

    // Holds a record for each session of this test, oldest first. The front one belongs to
    // exp-number, whose single search asks for the expiry attribute only.
    const auto records = qvsim::ldapConnections();
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(records.front().searches.size(), 1u);
    EXPECT_EQ(records.front().searches.front().attributes,
              std::vector<std::string>{"msDS-UserPasswordExpiryTimeComputed"});
}

TEST_F(LdapADTest, PasswordExpiryFailuresOfTheClient)
{
    for (const char* function : {"ldap_search_stW", "ldap_first_entry", "ldap_get_valuesW"}) {
        SCOPED_TRACE(function);
        // The same error is injected into each function, so the code is 0x55 throughout and only
        // the text tells which step failed.
        qvsim::injectFailure(function, LDAP_TIMEOUT);
        // The messages use shorter names than the functions called, for example ldap_search_s for
        // ldap_search_stW, so the text cannot be built from the function name.
        const std::string text = std::string(function) == "ldap_search_stW"
                                     ? "Failed on ldap_search_s"
                                 : std::string(function) == "ldap_first_entry"
                                     ? "Failed on ldap_first_entry"
                                     : "Failed on ldap_get_values";
        expectThrows<LdapADException>([] { expiryOf("exp-number@corp.example.com"); },
                                      "LDAP AD: " + text, 0x55);
        // When ldap_first_entry or ldap_get_valuesW fails, the search has already returned a
        // message, which must be freed on that path too.
        EXPECT_EQ(qvsim::liveLdapMessages(), 0u);
    }
}

}  // namespace
