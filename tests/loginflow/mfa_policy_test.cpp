// The MFA policies by group and by organisational unit on PC1 (joined to CORP, corp.example.com):
// local groups from the simulated machine, directory groups from a real slapd on loopback, the
// last groups and DN kept in the real data store.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "directory/ldap/ldap_ad_exception.h"
#include "loginflow/mfa_policy/mfa_policy_action.h"
#include "loginflow/mfa_policy/user_groups_mfa_policy.h"
#include "loginflow/mfa_policy/user_ou_mfa_policy.h"
#include "platform/sim/calls.h"
#include "platform/sim/directory.h"
#include "platform/sim/machine.h"
#include "runtime/exceptions.h"
#include "storage/data_store.h"
#include "storage/user_dn_table.h"
#include "storage/user_groups_table.h"
#include "tests/loginflow/login_flow_machine.h"
#include "tests/support/expect_throws.h"
#include "tests/support/raised.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_directory.h"

namespace {

namespace groups = nc::user_groups_mfa_policy;
namespace ou = nc::user_ou_mfa_policy;
using qvtest::LogLine;
using qvtest::loginflow::hasLine;
using qvtest::loginflow::linesAt;

// The accounts' SIDs share the domain part and differ only in the last number, so bob, dan and
// carol are distinct users of one domain.
constexpr const char* kBobSid = "S-1-5-21-1004336348-1177238915-682003330-1202";
constexpr const char* kDanSid = "S-1-5-21-1004336348-1177238915-682003330-1203";
constexpr const char* kCarolSid = "S-1-5-21-1004336348-1177238915-682003330-1204";
// The Win32 code RPC_S_SERVER_UNAVAILABLE, injected into NetUserGetLocalGroups to make the local
// group lookup fail as it would on a broken connection.
constexpr std::uint32_t kRpcServerUnavailable = 1722;

// Actions are compared through their names so that a failed expectation prints kRequireMfa instead
// of a bare number. A value outside the three named ones gives "?", which no expected action maps
// to.
std::string actionName(nc::MfaPolicyAction action)
{
    switch (action) {
    case nc::kNotConfigured: return "kNotConfigured";
    case nc::kBypassMfa: return "kBypassMfa";
    case nc::kRequireMfa: return "kRequireMfa";
    }
    return "?";
}

// Builds an object such as {"user_groups": {"policy": "bypass_mfa", "groups": ["Staff"]}}. The
// doubled outer braces matter: a list holding one name and value pair becomes a JSON object, while
// the pair alone would become an array of two elements.
nlohmann::json policies(const char* member, const char* listName, const std::string& rule,
                        const std::vector<std::string>& entries)
{
    return {{member, {{"policy", rule}, {listName, entries}}}};
}

// ---- The rule -----------------------------------------------------------------------------------

TEST(MfaPolicyActionTest, TheRuleTurnsAMatchIntoAnAction)
{
    // The two rules are mirror images. Under bypass the listed users are let off and everyone else
    // needs MFA; under request the listed users need it and everyone else is let off. A missing
    // match is therefore still a decision, never kNotConfigured.
    const struct {
        nc::MfaPolicyMode mode;
        bool matched;
        nc::MfaPolicyAction action;
    } cases[] = {
        {nc::kMfaPolicyBypass, true, nc::kBypassMfa},
        {nc::kMfaPolicyBypass, false, nc::kRequireMfa},
        {nc::kMfaPolicyRequest, true, nc::kRequireMfa},
        {nc::kMfaPolicyRequest, false, nc::kBypassMfa},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.matched ? " matched" : " not matched"));
        EXPECT_EQ(actionName(nc::resolveToPolicyAction(c.matched, c.mode)), actionName(c.action));
    }
    // The numeric values are pinned apart from the names, so renumbering the enum fails here even
    // though the table above would still pass.
    EXPECT_EQ(nc::kBypassMfa, 1);
    EXPECT_EQ(nc::kRequireMfa, 2);
    // Mode 2 is neither rule. It has to throw for a match and for a non-match alike, so that a bad
    // mode cannot slip through as one of the two actions.
    for (const bool matched : {true, false}) {
        qvtest::expectThrows<nc::InvalidArgument>(
            [matched] { nc::resolveToPolicyAction(matched, static_cast<nc::MfaPolicyMode>(2)); },
            "resolveToPolicyAction: Invalid or incorrect argument \"mode\" used", 1134);
    }
}

// ---- Organisational units: the match ------------------------------------------------------------

class OuMatchTest : public qvtest::loginflow::LoginFlowMachineTest {};

// An entry matches when its domain components equal the user's and its OU list equals the end of
// the user's OU list, the end next to the domain. For bob's OUs Sales, EMEA, Sales the entry EMEA,
// Sales is the last two and matches; Sales, EMEA is the first two and does not. For dan's Sales,
// EMEA the entry Sales fails because the last OU is EMEA.
TEST_F(OuMatchTest, AnEntryMatchesItsOuAndEveryOuBelowIt)
{
    // Case and the blanks around types, values and commas do not count. The domain has to match as
    // a whole: leaving off DC=com or writing DC=org is a mismatch, although an entry with no DC at
    // all is accepted.
    const struct {
        const char* user;
        const char* entry;
        bool matches;
    } cases[] = {
        {qvtest::loginflow::kAliceDn, "OU=Sales,DC=corp,DC=example,DC=com", true},
        {qvtest::loginflow::kAliceDn, "OU=Team,OU=Sales,DC=corp,DC=example,DC=com", true},
        {qvtest::loginflow::kAliceDn, "OU=Sales", true},  // the computer's domain components
        {qvtest::loginflow::kAliceDn, " ou = SALES , dc=CORP,DC=example,DC=com", true},
        {qvtest::loginflow::kAliceDn, "OU=Team,DC=corp,DC=example,DC=com", false},
        {qvtest::loginflow::kAliceDn, "OU=Sales,DC=corp,DC=example", false},
        {qvtest::loginflow::kAliceDn, "OU=Sales,DC=corp,DC=example,DC=org", false},
        {qvtest::loginflow::kAliceDn, "OU=Finance,OU=Team,OU=Sales,DC=corp,DC=example,DC=com", false},
        // An OU name that repeats further in does not hide the outermost one.
        {"CN=bob,OU=Sales,OU=EMEA,OU=Sales,DC=corp,DC=example,DC=com",
         "OU=Sales,DC=corp,DC=example,DC=com", true},
        {"CN=bob,OU=Sales,OU=EMEA,OU=Sales,DC=corp,DC=example,DC=com",
         "OU=EMEA,OU=Sales,DC=corp,DC=example,DC=com", true},
        {"CN=bob,OU=Sales,OU=EMEA,OU=Sales,DC=corp,DC=example,DC=com",
         "OU=Sales,OU=EMEA,DC=corp,DC=example,DC=com", false},
        {"CN=dan,OU=Sales,OU=EMEA,DC=corp,DC=example,DC=com", "OU=Sales,DC=corp,DC=example,DC=com",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " against " + c.entry);
        // The entry is parsed with true and the user's DN with false. The bare OU=Sales row
        // depends on this, since only the entry may have its missing domain filled in from the
        // computer.
        EXPECT_EQ(ou::matchesRDN(ou::parseRDN(c.entry, true), ou::parseRDN(c.user, false)), c.matches);
    }
}

TEST_F(OuMatchTest, MapsWithoutDomainOrOuComponentsNeverMatch)
{
    const ou::RdnMap user = ou::parseRDN(qvtest::loginflow::kAliceDn, false);
    // Each of these maps lacks one of the two component types that a match needs. They are built
    // by hand with lower-case keys and values, so the matcher is tested without the parser.
    const ou::RdnMap noOu = {{"dc", {"corp", "example", "com"}}};
    const ou::RdnMap noDc = {{"ou", {"sales"}}};
    // Both argument orders are tried because the entry and the user play different parts in the
    // match, and a missing component on either side has to refuse.
    for (const ou::RdnMap& other : {ou::RdnMap{}, noOu, noDc}) {
        EXPECT_FALSE(ou::matchesRDN(other, user));
        EXPECT_FALSE(ou::matchesRDN(user, other));
    }
    // The control: the same parsed DN does match itself, so the refusals above come from the
    // missing components and not from a DN that could never match.
    EXPECT_TRUE(ou::matchesRDN(user, user));
}

// ---- A machine with a configuration and a directory ---------------------------------------------

// PC1 with alice in the directory (a member of Staff there), bob, dan and carol as further domain
// accounts, and the checks' configuration installed by each test.
class PolicyMachineTest : public qvtest::loginflow::LoginFlowMachineTest {
protected:
    void SetUp() override
    {
        LoginFlowMachineTest::SetUp();
        // The fallback tests look for DEBUG lines in the captured log, so the level has to let
        // them through.
        nc::logging::exchangeLevel(nc::logging::DEBUG);
        // The three DNs serve the OU tests. Bob's has Sales on both sides of EMEA, dan's has Sales
        // only below EMEA, and carol's has no OU at all.
        qvsim::addDomainAccount({qvtest::loginflow::kFlat, "bob", "", kBobSid,
                                 "CN=bob,OU=Sales,OU=EMEA,OU=Sales,DC=corp,DC=example,DC=com"});
        qvsim::addDomainAccount({qvtest::loginflow::kFlat, "dan", "", kDanSid,
                                 "CN=dan,OU=Sales,OU=EMEA,DC=corp,DC=example,DC=com"});
        qvsim::addDomainAccount(
            {qvtest::loginflow::kFlat, "carol", "", kCarolSid, "CN=carol,DC=corp,DC=example,DC=com"});
    }
    // The connection and message counts are read first, before the directory is destroyed and the
    // base class tears the machine down, so they show what the test itself left open.
    void TearDown() override
    {
        EXPECT_EQ(qvsim::liveLdapConnections(), 0u) << "an ldap_unbind is missing";
        EXPECT_EQ(qvsim::liveLdapMessages(), 0u) << "an ldap_msgfree is missing";
        directory_.reset();
        LoginFlowMachineTest::TearDown();
    }

    // Starts the directory with alice in Staff and makes the machine reach it.
    qvtest::TestDirectory& directory()
    {
        // The first call builds and serves the directory and later calls return the same object.
        // Tests may therefore call this just for its effect. After stop() the pointer is still
        // set, so another call does not start the directory again.
        if (!directory_) {
            directory_ = std::make_unique<qvtest::TestDirectory>();
            // The text is LDIF, in which a blank line ends an entry; the closing double newline
            // keeps a later add() from running into Staff. Alice's membership is recorded in the
            // group's member attribute.
            directory_->add(qvtest::TestDirectory::userEntry("alice", qvtest::loginflow::kAliceUpn) +
                            "dn: CN=Staff,CN=Users,DC=corp,DC=example,DC=com\n"
                            "objectClass: groupOfNames\ncn: Staff\nmember: " +
                            qvtest::TestDirectory::userDn("alice") + "\n\n");
            directory_->serve();
        }
        return *directory_;
    }

    static void installPolicies(const nlohmann::json& mfaPolicies)
    {
        nlohmann::json document = qvtest::loginflow::baseDocument();
        // A null argument leaves the mfa_policies member out of the document altogether, which
        // differs from installing an empty one.
        if (!mfaPolicies.is_null()) document["mfa_policies"] = mfaPolicies;
        install(document);
    }

    static std::shared_ptr<nc::User> bob() { return domainUser("bob", kBobSid); }

    static std::size_t localLookups() { return qvsim::callCount("NetUserGetLocalGroups"); }
    // This counts connections, not searches, and closed ones stay in the list: after a check it
    // can be 1 while TearDown still requires the number of live connections to be 0.
    static std::size_t directoryQueries() { return qvsim::ldapConnections().size(); }

    std::unique_ptr<qvtest::TestDirectory> directory_;
};

// ---- Groups -------------------------------------------------------------------------------------

struct GroupCase {
    // Becomes the end of the test's name, so it has to be unique within the suite and made only of
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    const char* rule;
    std::vector<std::string> entries;
    bool localUser;                       // admin instead of alice
    std::vector<std::string> localGroups;  // of the user, as the machine lists them
    // True takes the machine out of the domain before the check, so there is no computer domain to
    // complete a bare group name with.
    bool workgroup;
    nc::MfaPolicyAction action;
    // Whether NetUserGetLocalGroups is expected to be called. It is true only in cases with at
    // least one valid local entry, whoever the user is.
    bool localLookup;
    // Whether one LDAP connection is expected. That takes both a directory entry in the list and a
    // domain user.
    bool directoryQuery;
    // The complete list of WARN lines in order, so an extra warning fails the case just as a
    // missing one does.
    std::vector<std::string> warnings;
};

// GoogleTest finds this overload through the argument's type and prints the case name; without it
// a failure would show the struct as raw bytes.
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class GroupPolicyTest : public PolicyMachineTest, public ::testing::WithParamInterface<GroupCase> {};

// Each case in a process of its own: its list is the configuration.
TEST_P(GroupPolicyTest, EntriesAreSortedIntoLocalAndDirectoryGroups)
{
    const GroupCase& c = GetParam();
    if (c.workgroup) qvsim::setWorkgroup("WORKGROUP");
    // The directory runs even for cases that expect no query. A count of 0 then means that the
    // code chose not to ask, not that it had nothing to reach.
    directory();
    // The local account is keyed by its bare name and the domain account by its flat domain and
    // name; groups set under another spelling could go unnoticed by the lookup.
    qvsim::setLocalGroups(c.localUser ? "admin" : "CORP\\alice", c.localGroups);
    installPolicies(policies("user_groups", "groups", c.rule, c.entries));

    // No case expects kNotConfigured, so a check that never assigns a result cannot pass by
    // accident.
    nc::MfaPolicyAction action = nc::kNotConfigured;
    const auto lines = qvtest::logged(
        [&] { action = groups::checkUserGroupsMfaPolicy(c.localUser ? admin() : alice()); });
    EXPECT_EQ(actionName(action), actionName(c.action));
    // The lookups are counted exactly, because an unneeded one would not change the action and
    // would otherwise stay hidden.
    EXPECT_EQ(localLookups(), c.localLookup ? 1u : 0u);
    EXPECT_EQ(directoryQueries(), c.directoryQuery ? 1u : 0u);
    EXPECT_EQ(linesAt(lines, "WARN"), c.warnings);
}

const std::vector<std::string> kNone;

// A leading ".\" or a trailing "@PC1" makes an entry local; the other accepted forms name
// directory groups. "PC1\Admins" is dropped with a warning, so even a member of Admins matches
// nothing and bypass_mfa answers kRequireMfa. With both kinds listed, both sources are asked:
// local groups {Users} miss Administrators, but Staff from the directory still gives kBypassMfa. A
// local match does not spare the directory query.
INSTANTIATE_TEST_SUITE_P(
    Entries, GroupPolicyTest,
    ::testing::Values(
        GroupCase{"DotBackslashIsLocal", "bypass_mfa", {".\\Admins"}, false, {"Admins"}, false,
                  nc::kBypassMfa, true, false, kNone},
        GroupCase{"AtTheComputerIsLocal", "bypass_mfa", {"Admins@PC1"}, false, {"ADMINS"}, false,
                  nc::kBypassMfa, true, false, kNone},
        GroupCase{"TheComputerAsFlatDomainIsDropped", "bypass_mfa", {"PC1\\Admins"}, false,
                  {"Admins"}, false, nc::kRequireMfa, false, false,
                  {"Format error on group name to bypass: 'PC1\\Admins'"}},
        GroupCase{"ABareNameIsOfTheComputersDomain", "bypass_mfa", {"Staff"}, false, {}, false,
                  nc::kBypassMfa, false, true, kNone},
        GroupCase{"AFlatDomainIsTranslated", "bypass_mfa", {"CORP\\Staff"}, false, {}, false,
                  nc::kBypassMfa, false, true, kNone},
        GroupCase{"AnAtDomainIsADnsName", "bypass_mfa", {"Staff@corp.example.com"}, false, {},
                  false, nc::kBypassMfa, false, true, kNone},
        GroupCase{"RequestForAMember", "request_mfa", {"CORP\\Staff"}, false, {}, false,
                  nc::kRequireMfa, false, true, kNone},
        GroupCase{"RequestForANonMember", "request_mfa", {"CORP\\Finance"}, false, {}, false,
                  nc::kBypassMfa, false, true, kNone},
        GroupCase{"BypassForALocalMember", "bypass_mfa", {".\\Administrators"}, true,
                  {"Administrators", "Users"}, false, nc::kBypassMfa, true, false, kNone},
        GroupCase{"BypassForALocalNonMember", "bypass_mfa", {".\\Administrators"}, true, {"Users"},
                  false, nc::kRequireMfa, true, false, kNone},
        GroupCase{"RequestForALocalMember", "request_mfa", {".\\Administrators"}, true,
                  {"Administrators"}, false, nc::kRequireMfa, true, false, kNone},
        GroupCase{"BothKindsADirectoryOnlyMembershipMatches", "bypass_mfa",
                  {".\\Administrators", "CORP\\Staff"}, false, {"Users"}, false, nc::kBypassMfa,
                  true, true, kNone},
        GroupCase{"BothKindsALocalMatchStillQueriesTheDirectory", "bypass_mfa",
                  {".\\Administrators", "CORP\\Finance"}, false, {"Administrators"}, false,
                  nc::kBypassMfa, true, true, kNone},
        GroupCase{"ALocalUserIsNotLookedUpInTheDirectory", "bypass_mfa", {"CORP\\Staff"}, true,
                  {"Administrators"}, false, nc::kRequireMfa, false, false, kNone},
        GroupCase{"AWorkgroupComputerHasNoDomainForABareName", "bypass_mfa", {"Staff"}, false, {},
                  true, nc::kRequireMfa, false, false,
                  {"Failed to retrieve computer domain information",
                   "Format error on group name to bypass: 'Staff'"}}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return std::string(info.param.name); });

// A directory group whose name holds a character that a DN escapes, configured as a bare name the
// way an administrator writes it: alice is a member of all six such groups.
struct EscapedGroupCase {
    const char* name;
    // The plain name as typed into the configuration, optionally with "@" and a domain, without
    // any DN escaping.
    std::string entry;
    nc::MfaPolicyAction action;
};

void PrintTo(const EscapedGroupCase& c, std::ostream* os) { *os << c.name; }

class EscapedGroupNameTest : public PolicyMachineTest,
                             public ::testing::WithParamInterface<EscapedGroupCase> {};

// The answer comes from the directory, and again from the names kept in the data store once the
// directory cannot be reached.
TEST_P(EscapedGroupNameTest, TheGroupsPlainNameMatches)
{
    const EscapedGroupCase& c = GetParam();
    using qvtest::TestDirectory;
    // The groups are added to a directory that is already serving. Each names alice's DN as its
    // member, so only the comparison of names can make a case fail.
    directory().add(TestDirectory::escapedNameGroups(TestDirectory::userDn("alice")));
    installPolicies(policies("user_groups", "groups", "bypass_mfa", {c.entry}));

    EXPECT_EQ(actionName(groups::checkUserGroupsMfaPolicy(alice())), actionName(c.action));
    // One connection shows that the first answer came from the directory, which is also what fills
    // the data store for the second check.
    EXPECT_EQ(directoryQueries(), 1u);
    directory().stop();
    // The near names matter here too: the stored names have to keep their blanks and their "+", or
    // a case expecting kRequireMfa would turn into a match.
    EXPECT_EQ(actionName(groups::checkUserGroupsMfaPolicy(alice())), actionName(c.action));
}

// In a DN the group a,b is written with its comma escaped, as in CN=a\,b, so the code has to undo
// the escaping before it compares. BeforeThePlus guards the opposite mistake: if "+" ended the
// name, "R&D + Ops" would be read as "R&D" and wrongly bypass MFA.
INSTANTIATE_TEST_SUITE_P(
    Names, EscapedGroupNameTest,
    ::testing::Values(
        EscapedGroupCase{"Comma", "a,b", nc::kBypassMfa},
        EscapedGroupCase{"Plus", "R&D + Ops", nc::kBypassMfa},
        EscapedGroupCase{"Equals", "x=y", nc::kBypassMfa},
        EscapedGroupCase{"LeadingHash", "#hash", nc::kBypassMfa},
        EscapedGroupCase{"LeadingAndTrailingBlanks", " lead and trail ", nc::kBypassMfa},
        EscapedGroupCase{"QuotesAndNonAscii", "Équipe \"Nord\"", nc::kBypassMfa},
        EscapedGroupCase{"WithItsDomain", "R&D + Ops@corp.example.com", nc::kBypassMfa},
        // Near names: the blanks are part of the name, and "+" does not split it.
        EscapedGroupCase{"WithoutTheBlanks", "lead and trail", nc::kRequireMfa},
        EscapedGroupCase{"BeforeThePlus", "R&D", nc::kRequireMfa}),
    [](const ::testing::TestParamInfo<EscapedGroupCase>& info) {
        return std::string(info.param.name);
    });

TEST_F(PolicyMachineTest, WithoutAGroupPolicyNothingIsLookedUp)
{
    directory();
    // An OU policy is installed so that mfa_policies exists and only its user_groups member is
    // absent; that alone has to give kNotConfigured.
    installPolicies(policies("user_organizational_units", "organizational_units", "bypass_mfa",
                             {"OU=Sales"}));
    EXPECT_EQ(groups::checkUserGroupsMfaPolicy(alice()), nc::kNotConfigured);
    EXPECT_EQ(localLookups(), 0u);
    EXPECT_EQ(directoryQueries(), 0u);
}

TEST_F(PolicyMachineTest, LocalGroupsFallBackToTheOnesStoredLast)
{
    directory();
    // Alice is not in a directory group called Finance, so a bypass can only come from her local
    // group, whether fetched or stored.
    installPolicies(
        policies("user_groups", "groups", "bypass_mfa", {".\\Administrators", "CORP\\Finance"}));
    qvsim::setLocalGroups("CORP\\alice", {"Administrators"});
    qvsim::setLocalGroups("CORP\\bob", {"Administrators"});
    EXPECT_EQ(groups::checkUserGroupsMfaPolicy(alice()), nc::kBypassMfa);  // stores them

    // The failure has to outlast a single call, since the rest of the test looks up local groups
    // several more times.
    qvsim::injectFailure("NetUserGetLocalGroups", kRpcServerUnavailable, -1);
    nc::MfaPolicyAction action = nc::kNotConfigured;
    const auto lines = qvtest::logged([&] { action = groups::checkUserGroupsMfaPolicy(alice()); });
    EXPECT_EQ(action, nc::kBypassMfa);
    EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", "Error trying to fetch local groups for user, "
                                                "getting groups from db"}));
    EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", "Getting local user groups from storage"}));
    // Group names are kept in lower case: "Administrators" went in and "administrators" comes
    // back. That is why entries match whatever their case.
    EXPECT_EQ(groups::getUserLocalGroups(alice()), (std::set<std::string>{"administrators"}));

    // Never seen before: no groups, whatever the machine would have said.
    EXPECT_EQ(groups::checkUserGroupsMfaPolicy(bob()), nc::kRequireMfa);
    EXPECT_TRUE(groups::getUserLocalGroups(bob()).empty());
}

TEST_F(PolicyMachineTest, DirectoryGroupsFallBackToTheOnesStoredLast)
{
    directory();
    installPolicies(policies("user_groups", "groups", "bypass_mfa", {"CORP\\Staff"}));
    EXPECT_EQ(groups::checkUserGroupsMfaPolicy(alice()), nc::kBypassMfa);  // stores them

    // From here on the directory is down, while alice's groups from the check above are in the
    // data store.
    directory().stop();
    nc::MfaPolicyAction action = nc::kNotConfigured;
    const auto lines = qvtest::logged([&] { action = groups::checkUserGroupsMfaPolicy(alice()); });
    EXPECT_EQ(action, nc::kBypassMfa);
    EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", "Error trying to fetch AD groups for user, getting "
                                                "groups from db"}));
    EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", "Getting AD user groups from storage"}));
    // Directory groups are keyed by the domain's DNS name, although the entry was written with the
    // flat name CORP; the group names are in lower case.
    EXPECT_EQ(groups::getUserADGroups(alice(), 30),
              (std::map<std::string, std::set<std::string>>{{"corp.example.com", {"staff"}}}));

    // Bob was not checked while the directory was up, so nothing is stored for him: he gets an
    // empty map, no match, and kRequireMfa.
    EXPECT_EQ(groups::checkUserGroupsMfaPolicy(bob()), nc::kRequireMfa);
    EXPECT_TRUE(groups::getUserADGroups(bob(), 30).empty());
}

TEST_F(PolicyMachineTest, AFailedSaveStillLetsTheFetchedGroupsDecide)
{
    directory();
    installPolicies(
        policies("user_groups", "groups", "bypass_mfa", {".\\Administrators", "CORP\\Staff"}));
    qvsim::setLocalGroups("CORP\\alice", {"Administrators"});
    { nc::DataStore create; }
    // The DataStore opened and closed just before makes sure the file exists, so this second
    // connection locks the same database that the check will use.
    auto writer = rawFile(".qvdata");
    // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write, so the
    // check's own saves are refused from the start.
    ASSERT_EQ(writer->exec("BEGIN IMMEDIATE;"), 0);  // another connection holds the write lock
    nc::MfaPolicyAction action = nc::kNotConfigured;
    const auto lines = qvtest::logged([&] { action = groups::checkUserGroupsMfaPolicy(alice()); });
    // The lock is released before the expectations, so the store opened below is read without
    // contention.
    ASSERT_EQ(writer->exec("COMMIT;"), 0);
    EXPECT_EQ(action, nc::kBypassMfa);
    // The same line appears twice because local and directory groups are saved separately; the
    // first failure does not stop the second save from being tried.
    EXPECT_EQ(linesAt(lines, "ERROR"),
              (std::vector<std::string>{"Failed to save user groups on storage: CORP\\alice",
                                        "Failed to save user groups on storage: CORP\\alice"}));

    // Nothing was stored to fall back on.
    nc::DataStore store;
    EXPECT_TRUE(nc::UserGroupsTable(store, alice()).getLocalUserGroups().empty());
    EXPECT_TRUE(nc::UserGroupsTable(store, alice()).getADUserGroups().empty());
}

// ---- Organisational units: the check ------------------------------------------------------------

TEST_F(PolicyMachineTest, WithoutAnOuPolicyTheOuCheckIsNotConfigured)
{
    installPolicies(policies("user_groups", "groups", "bypass_mfa", {".\\Administrators"}));
    EXPECT_EQ(ou::checkUserOuMfaPolicy(alice()), nc::kNotConfigured);
    // Even a null user gives kNotConfigured, so the configuration is looked at before the user.
    // With an OU policy installed the same call throws, as the next test shows.
    EXPECT_EQ(ou::checkUserOuMfaPolicy(nullptr), nc::kNotConfigured);
    EXPECT_EQ(qvsim::callCount("TranslateNameA"), 0u);
}

TEST_F(PolicyMachineTest, TheOuCheckTakesTheTranslatedDnElseTheStoredOne)
{
    // Finance comes first and does not match alice, so the bypass below also shows that the search
    // goes on to later entries.
    installPolicies(policies("user_organizational_units", "organizational_units", "bypass_mfa",
                             {"OU=Finance,DC=corp,DC=example,DC=com",
                              "OU=Sales,DC=corp,DC=example,DC=com"}));
    qvtest::expectThrows<ou::UserOuMfaPolicyException>([] { ou::checkUserOuMfaPolicy(nullptr); },
                                                       "Empty user", 1137);

    // A local user has no DN: the rule's answer for no match, without a lookup.
    nc::MfaPolicyAction action = nc::kNotConfigured;
    // For a local user the check answers as for no match, which under bypass_mfa is kRequireMfa.
    // The zero count below confirms that no name translation was tried.
    auto lines = qvtest::logged([&] { action = ou::checkUserOuMfaPolicy(admin()); });
    EXPECT_EQ(action, nc::kRequireMfa);
    EXPECT_TRUE(hasLine(lines, LogLine{"DEBUG", "Local users dont have DN, the user organizational "
                                                "unit policy it's evaluated as false"}));
    EXPECT_EQ(qvsim::callCount("TranslateNameA"), 0u);

    // This successful check also stores alice's DN; the fallback further down depends on it.
    EXPECT_EQ(ou::checkUserOuMfaPolicy(alice()), nc::kBypassMfa);
    EXPECT_GT(qvsim::callCount("TranslateNameA"), 0u);
    {
        // The inner block closes this store again before the next check runs.
        nc::DataStore store;
        EXPECT_EQ(nc::UserDNTable(store, alice()).getUserDN(), qvtest::loginflow::kAliceDn);
    }

    // The domain cannot be reached: the DN stored before decides.
    qvsim::setDomainUnreachable(qvtest::loginflow::kFlat);
    EXPECT_EQ(ou::checkUserOuMfaPolicy(alice()), nc::kBypassMfa);
    EXPECT_EQ(ou::getUserDN(alice()), qvtest::loginflow::kAliceDn);

    // Neither translatable nor stored.
    const qvtest::Caught none = qvtest::caught<nc::Exception>([] { ou::checkUserOuMfaPolicy(bob()); });
    // The exception is caught as the base class, so its dynamic type is compared to make sure it
    // is exactly the table's exception.
    EXPECT_EQ(none.type, typeid(nc::DataStoreTableException));
    EXPECT_EQ(none.message, "DataStoreTableException: user_dn not found");
}

// Under request_mfa a match means kRequireMfa. Alice and bob both have Sales as the OU next to the
// domain. Dan's OU there is EMEA, so he does not match and is let off. Carol's DN holds no OU,
// which raises a format error instead of counting as no match.
TEST_F(PolicyMachineTest, RequestMfaForUsersInTheOuAndBelow)
{
    installPolicies(policies("user_organizational_units", "organizational_units", "request_mfa",
                             {"OU=Sales,DC=corp,DC=example,DC=com"}));
    EXPECT_EQ(ou::checkUserOuMfaPolicy(alice()), nc::kRequireMfa);
    // OU=Sales,OU=EMEA,OU=Sales: the name repeats, the outermost OU is still Sales.
    EXPECT_EQ(ou::checkUserOuMfaPolicy(bob()), nc::kRequireMfa);
    EXPECT_EQ(ou::checkUserOuMfaPolicy(domainUser("dan", kDanSid)), nc::kBypassMfa);
    // A user outside any OU has a DN the check cannot read.
    qvtest::expectThrows<ou::UserOuMfaPolicyFormatException>(
        [] { ou::checkUserOuMfaPolicy(domainUser("carol", kCarolSid)); },
        "invalid format: Not existing attrubutes of type 'OU'", 1046);
}

}  // namespace
