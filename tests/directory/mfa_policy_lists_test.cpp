// The group and organisational-unit lists of the MFA policies and the distinguished-name parser,
// on a simulated machine. Group lists depend on the join type, which is kept once per process:
// every test runs in a process of its own under CTest.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "directory/domain/domain_join.h"
#include "directory/mfa_policy_lists/mfa_policy_lists.h"
#include "platform/sim/registry.h"
#include "tests/directory/machine_test.h"

namespace {

using namespace nc::user_ou_mfa_policy;
using nc::user_groups_mfa_policy::isValidGroupList;
using qvtest::LogLine;
using qvtest::Membership;

using MfaPolicyListsTest = qvtest::MachineTest;

// ---- Group lists --------------------------------------------------------------------------------

class GroupListTest : public MfaPolicyListsTest, public ::testing::WithParamInterface<Membership> {
protected:
    void SetUp() override
    {
        // The base resets the machine, so the membership has to be set after it or it would be
        // lost.
        MfaPolicyListsTest::SetUp();
        qvtest::setMembership(GetParam());
    }
    // Picks the column of expected results; a hybrid machine is also in a domain and so follows
    // the other column.
    bool azureOnly() const { return GetParam() == Membership::kAzureOnly; }
};

std::string warning(const std::string& entry)
{
    return "AzureAD groups are not supported for group bypass: " + entry;
}

// Two rules are checked. An entry whose part before the first backslash is "azuread", in any case,
// is refused on every machine. An entry with no backslash is refused only on a machine joined to
// Azure AD alone.
TEST_P(GroupListTest, RefusesAzureGroupsAndGroupsWithoutADomainToSearch)
{
    struct Case {
        std::string entry;
        bool validOnAzureOnly;
        bool validElsewhere;
    };
    // The near misses fix the limits of the prefix rule: "AzureADx\G" passes because the whole
    // part before the backslash must match, "CORP\AzureAD\x" because only the first part counts,
    // and "AzureAD" is a plain name because it has no backslash. The empty string is treated like
    // any other name without one.
    const std::vector<Case> cases = {
        {"G", false, true},
        {"", false, true},
        {"admins@corp.example.com", false, true},
        {"CORP\\Admins", true, true},
        {".\\Administrators", true, true},
        {"\\Admins", true, true},
        {"azuread\\x", false, false},
        {"AzureAD\\Sales Team", false, false},
        {"AZUREAD\\", false, false},
        {"AzureADx\\G", true, true},
        {"AzureAD", false, true},
        {"CORP\\AzureAD\\x", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        const bool valid = azureOnly() ? c.validOnAzureOnly : c.validElsewhere;
        const std::vector<LogLine> lines =
            logged([&] { EXPECT_EQ(isValidGroupList({c.entry}), valid); });
        // A refusal logs exactly one warning, which quotes the entry as it was written; an
        // accepted entry logs nothing.
        const std::vector<LogLine> expected =
            valid ? std::vector<LogLine>{} : std::vector<LogLine>{{"WARN", warning(c.entry)}};
        EXPECT_EQ(lines, expected);
    }
    // An empty list has no entry to refuse, so it is valid on each kind of machine.
    EXPECT_TRUE(isValidGroupList({}));
}

// The check must not stop at the first bad entry, because the log is expected to name each of them
// in list order. An Azure-only machine gives three warnings here, the others two, since "G" is
// refused only there.
TEST_P(GroupListTest, ExaminesEveryEntry)
{
    const std::vector<std::string> groups = {"azuread\\x", "CORP\\Admins", "G", "AzureAD\\y"};
    std::vector<LogLine> expected = {{"WARN", warning("azuread\\x")}};
    if (azureOnly()) expected.push_back({"WARN", warning("G")});
    expected.push_back({"WARN", warning("AzureAD\\y")});

    EXPECT_EQ(logged([&] { EXPECT_FALSE(isValidGroupList(groups)); }), expected);
}

// The membership's name becomes the suffix of the test's name, so a failure shows which kind of
// machine it came from.
INSTANTIATE_TEST_SUITE_P(Machines, GroupListTest,
                         ::testing::Values(Membership::kAzureOnly, Membership::kHybrid,
                                           Membership::kDomain, Membership::kWorkgroup),
                         [](const auto& info) { return qvtest::membershipName(info.param); });

// ---- Distinguished names ------------------------------------------------------------------------

class DistinguishedNameTest : public MfaPolicyListsTest {
protected:
    void SetUp() override
    {
        MfaPolicyListsTest::SetUp();
        // Most names below may leave out the DC part, which the parser then fills in from this
        // domain.
        qvsim::joinDomain(qvtest::kFlatName, qvtest::kDnsName);
    }

    // What corp.example.com becomes once split at its dots; the expected "dc" list wherever the
    // text has no DC.
    const std::vector<std::string> computerDomain_ = {"corp", "example", "com"};
};

TEST_F(DistinguishedNameTest, ParsesOrganisationalUnitsAndDomainComponents)
{
    struct Case {
        std::string text;
        RdnMap expected;
    };
    const std::vector<std::string> corp = {"corp"};
    // Types and values come back in lower case, and repeated types keep their order in the text:
    // "OU=Team,OU=Sales" gives {"team", "sales"}. Spaces around a type or a value are dropped but
    // those inside "North Wing" stay. One trailing comma is accepted, and so is an empty OU value.
    // Enclosing quotes are removed, whereas backslashes are kept.
    const std::vector<Case> cases = {
        {"OU=Team,OU=Sales,DC=corp,DC=example,DC=com",
         {{"ou", {"team", "sales"}}, {"dc", computerDomain_}}},
        {"OU=Sales", {{"ou", {"sales"}}, {"dc", computerDomain_}}},
        {"ou=Sales,dc=Fabrikam", {{"ou", {"sales"}}, {"dc", {"fabrikam"}}}},
        {" Ou = North Wing , DC = Corp ", {{"ou", {"north wing"}}, {"dc", corp}}},
        {"OU=Sales,DC=corp,", {{"ou", {"sales"}}, {"dc", corp}}},
        {"OU=,DC=corp", {{"ou", {""}}, {"dc", corp}}},
        // An escape stays in the value.
        {"OU=a\\,b,DC=corp", {{"ou", {"a\\,b"}}, {"dc", corp}}},
        {"OU=a\\#\\+\\/\\;\\<\\=\\>\\,\\\n\\\rb,DC=corp",
         {{"ou", {"a\\#\\+\\/\\;\\<\\=\\>\\,\\\n\\\rb"}}, {"dc", corp}}},
        // In quotes the special characters need no escape.
        {"OU=\"a#b\",DC=corp", {{"ou", {"a#b"}}, {"dc", corp}}},
        {"OU=\"Sales, West;+<>=/\",DC=corp", {{"ou", {"sales, west;+<>=/"}}, {"dc", corp}}},
        {"OU=\"a\\,b\",DC=corp", {{"ou", {"a\\,b"}}, {"dc", corp}}},
        {"OU=\"\",DC=corp", {{"ou", {""}}, {"dc", corp}}},
        {"OU=\"Sales\"", {{"ou", {"sales"}}, {"dc", computerDomain_}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // These names use only OU and DC, so the strict and the lenient form must agree.
        for (const bool strict : {true, false}) EXPECT_EQ(parseRDN(c.text, strict), c.expected);
    }
}

// The strict form is for policy entries, which may hold only OU and DC; the lenient one also takes
// a user's full DN, where the leading CN becomes one more key of the map.
TEST_F(DistinguishedNameTest, OnlyTheLenientFormAcceptsOtherAttributeTypes)
{
    const std::string userDn = "CN=Jane Doe,OU=Team,OU=Sales,DC=corp,DC=example,DC=com";
    EXPECT_EQ(parseRDN(userDn, false),
              (RdnMap{{"cn", {"jane doe"}}, {"ou", {"team", "sales"}}, {"dc", computerDomain_}}));
    qvtest::expectThrows<UserOuMfaPolicyFormatException>(
        [&] { parseRDN(userDn, true); }, "invalid format: unexpected attribute type 'CN'", 1046);
}

TEST_F(DistinguishedNameTest, RefusesMalformedNames)
{
    struct Case {
        std::string text;
        std::string message;
    };
    // Messages quote the type as written, so " cn " keeps its case and its spaces. After a doubled
    // comma the second comma is read as part of the next type, hence ',DC'. An OU may not follow a
    // DC, and a name of DC parts alone is refused because at least one OU is required.
    const std::vector<Case> cases = {
        {"", "invalid format: empty value"},
        {"O=x", "invalid format: invalid value 'O=x'"},
        {"OU-Sales", "invalid format: no attribute type and '=' found"},
        {"OU=Sales,DC=corp", ""},  // the control: valid
        {"OU=Sales,DC=", "invalid format: no attribute value found after '='"},
        {"OU=Sales,DC", "invalid format: no attribute type and '=' found"},
        {"=Sales,DC=corp", "invalid format: no attribute type found before '='"},
        {"OU=Sales,=corp", "invalid format: no attribute type found before '='"},
        {"CN=x,DC=corp", "invalid format: unexpected attribute type 'CN'"},
        {" cn =x,DC=corp", "invalid format: unexpected attribute type ' cn '"},
        {"OU=Sales,,DC=corp", "invalid format: unexpected attribute type ',DC'"},
        {"OU=\"", "invalid format: expecting value after \""},
        {"OU=\"Sales,DC=corp", "invalid format: expecting final \" on value"},
        {"OU=\"a\\b\",DC=corp", "invalid format: invalid scape character: '\\b'"},
        {"OU=\"a\\\"\",DC=corp", "invalid format: invalid scape character: '\\\"'"},
        {"OU=\"ab\\", "invalid format: need scape character after '\\'"},
        {"OU=ab\\", "invalid format: need scape character after '\\'"},
        {"OU=a\\\\b,DC=corp", "invalid format: invalid scape character: '\\\\'"},
        {"OU=a b\\ c,DC=corp", "invalid format: invalid scape character: '\\ '"},
        {"OU=a#b,DC=corp", "invalid format: invalid character: '#'"},
        {"OU=a\"b,DC=corp", "invalid format: invalid character: '\"'"},
        {"OU=a=b,DC=corp", "invalid format: invalid character: '='"},
        {"OU=a;b,DC=corp", "invalid format: invalid character: ';'"},
        {"OU=a\nb,DC=corp", "invalid format: invalid character: '\n'"},
        {"OU=Sales,DC=corp,OU=x", "invalid format: invalid attrubute type 'OU' order"},
        {"DC=corp,DC=com", "invalid format: Not existing attrubutes of type 'OU'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An empty message marks the row that must parse; it shows that the rows around it fail
        // for their own defect and not for the text they have in common.
        if (c.message.empty()) {
            EXPECT_NO_THROW(parseRDN(c.text, true));
            continue;
        }
        qvtest::expectThrows<UserOuMfaPolicyFormatException>([&] { parseRDN(c.text, true); },
                                                             c.message, 1046);
    }
}

// Comparing the whole list of lines, not searching it, is what proves that the error is logged
// once and with nothing beside it.
TEST_F(DistinguishedNameTest, LogsTheFormatErrorOnce)
{
    EXPECT_EQ(logged([] { EXPECT_THROW(parseRDN("OU=a#b,DC=corp", true), nc::Exception); }),
              (std::vector<LogLine>{
                  {"DEBUG", "Exception: invalid format: invalid character: '#', error: 1046"}}));
}

TEST_F(DistinguishedNameTest, DomainComponentsComeFromTheComputersDomainWhenMissing)
{
    // From the registry when the controller cannot be asked; lower-cased like every value.
    qvsim::injectFailure("DsGetDcNameA", 1311, -1);
    // The mixed case shows that the name is lower-cased on this path too: "Branch.Example.ORG"
    // becomes "branch", "example", "org".
    qvsim::setRegistryString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\History",
                             "MachineDomain", "Branch.Example.ORG");
    EXPECT_EQ(parseRDN("OU=Sales", true),
              (RdnMap{{"ou", {"sales"}}, {"dc", {"branch", "example", "org"}}}));

    // The components are appended after those already in the map; nothing is replaced, so "first"
    // stays in front.
    RdnMap map = {{"dc", {"first"}}};
    addComputerDomainComponents(map);
    EXPECT_EQ(map, (RdnMap{{"dc", {"first", "branch", "example", "org"}}}));

    // Joined, but no name anywhere.
    qvsim::reset();
    // The reset cleared the registry value, which is the point, but also the join and the injected
    // failure, so both are set up again.
    qvsim::joinDomain(qvtest::kFlatName, qvtest::kDnsName);
    qvsim::injectFailure("DsGetDcNameA", 1311, -1);
    // Both ways in must report the missing name alike: as a DomainException with code 1137, not as
    // the format exception that malformed text raises. The failure injected above has to last for
    // both calls.
    for (const auto& call : std::vector<std::function<void()>>{
             [] { parseRDN("OU=Sales", true); },
             [] {
                 RdnMap empty;
                 addComputerDomainComponents(empty);
             }}) {
        qvtest::expectThrows<nc::domain::DomainException>(
            call, "Domain: Unable to get Computer Domain Dns Name", 1137);
    }
}

TEST_F(DistinguishedNameTest, AComputerOutsideADomainNeedsTheDomainComponents)
{
    qvsim::setWorkgroup("WORKGROUP");
    // A domain name left in the registry must not be used here: the join state is looked at first,
    // and the computer is in a workgroup.
    qvsim::setRegistryString("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\History",
                             "MachineDomain", qvtest::kDnsName);
    qvtest::expectThrows<UserOuMfaPolicyFormatException>(
        [] { parseRDN("OU=Sales", true); },
        "invalid format: Computer is not joined to A.D. you must add the 'DC' attribute type", 1046);
    // With its own DC part the entry never needs the computer's domain, so it parses on a
    // workgroup machine as well.
    EXPECT_EQ(parseRDN("OU=Sales,DC=corp", true), (RdnMap{{"ou", {"sales"}}, {"dc", {"corp"}}}));
}

TEST_F(DistinguishedNameTest, AttributeTypesOfAPolicyEntry)
{
    // Case and surrounding blanks, tabs included, do not matter.
    for (const char* type : {"OU", "ou", "Dc", " DC ", "\tou\t"})
        EXPECT_TRUE(isValidAttributeType(type)) << type;
    // A blank inside the type or a character after it does, and CN is refused although the lenient
    // parser reads it.
    for (const char* type : {"", "CN", "O", "OUX", "D C", "ou,"})
        EXPECT_FALSE(isValidAttributeType(type)) << type;
}

// The list check turns the parser's exceptions into false, so a caller gets a plain answer. One
// bad entry makes the list invalid wherever it stands, and an empty list is valid.
TEST_F(DistinguishedNameTest, AnOuListIsValidWhenEveryEntryParsesStrictly)
{
    struct Case {
        std::vector<std::string> entries;
        bool valid;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{"OU=Sales"}, true},
        {{"OU=Sales,DC=corp,DC=example,DC=com", "OU=\"R&D\",OU=Labs"}, true},
        {{"OU=Sales", "CN=x,OU=y,DC=corp"}, false},
        {{"OU=Sales,DC=corp,OU=x", "OU=Sales"}, false},
        {{"OU=a#b"}, false},
        {{""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.entries));
        EXPECT_EQ(isValidOuList(c.entries), c.valid);
    }

    // An entry that needs the computer's domain, on a computer whose domain cannot be found.
    qvsim::injectFailure("DsGetDcNameA", 1311, -1);
    // The DomainException of a failed domain lookup must become false as well, not only the format
    // exception.
    EXPECT_FALSE(isValidOuList({"OU=Sales"}));
    // The same failure is still in force, but an entry with its own DC part asks for no lookup.
    EXPECT_TRUE(isValidOuList({"OU=Sales,DC=corp"}));
}

}  // namespace
