// The domain value of a user: built from both names, or from one name completed by translation,
// the local computer, and matching by name. Like the join type it reads, each test runs in a
// process of its own under CTest.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "directory/domain/domain.h"
#include "directory/domain/domain_join.h"
#include "platform/kernel32.h"
#include "platform/sim/domain.h"
#include "runtime/exception.h"
#include "tests/directory/machine_test.h"
#include "tests/support/expect_throws.h"

namespace {

using namespace nc::domain;
using qvtest::kDnsName;
using qvtest::kFlatName;
using qvtest::LogLine;
using qvtest::Membership;

constexpr const char* kComputer = "WS01";
// Debug text logged when a translation goes to the network. Finding it in the captured lines shows
// that a name was sent for translation; an empty capture shows that none was.
constexpr const char* kNetworkAsked =
    "Unable to get domain info from db, trying to get it from network";

// "flat|dns|local" or "flat|dns|-".
std::string describe(const Domain& domain)
{
    // An empty name still leaves its bar in place, so ".||local" reads as flat name ".", no DNS
    // name, local.
    return domain.flatName() + "|" + domain.dnsName() + "|" + (domain.isLocal() ? "local" : "-");
}

// Gives the simulated machine the name WS01 before each test. What counts as local is measured
// against that name, so the expected values below depend on it.
class DomainValueTest : public qvtest::MachineTest {
protected:
    void SetUp() override
    {
        // The base set-up goes first, so that the computer name is laid over the state it leaves.
        MachineTest::SetUp();
        qvsim::setComputerName(kComputer);
    }
};

TEST_F(DomainValueTest, LocalDomainIsDotOrTheComputerNameInAnyCase)
{
    // The whole name has to match: "WS0" is only the beginning of the computer name and
    // "ws01.corp.example.com" only begins with it, so neither is local. Nor is the empty name.
    const struct {
        const char* name;
        bool local;
    } cases[] = {
        {"", false},     {".", true},       {"AzureAD", false}, {"WS01", true},
        {"ws01", true},  {"Ws01", true},    {"WS0", false},     {"ws01.corp.example.com", false},
        {"CORP", false}, {"azuread", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsLocalDomain(c.name), c.local) << c.name;

    // Without the computer name only "." is local.
    qvsim::injectFailure("GetComputerNameW", ERROR_ACCESS_DENIED, -1);
    EXPECT_TRUE(IsLocalDomain("."));
    // The failed lookup raises nothing here. "WS01", local in the table above, simply stops being
    // local.
    EXPECT_FALSE(IsLocalDomain("WS01"));
}

TEST_F(DomainValueTest, BothNamesAreKeptAsGivenAndEitherMakesItLocal)
{
    // One local name is enough. {"CORP", "WS01"} is local through its DNS name although "CORP" is
    // not, and {".", ""} through its flat name. Two empty names are accepted and are not local.
    const struct {
        const char* flat;
        const char* dns;
        bool local;
    } cases[] = {
        {kFlatName, kDnsName, false}, {".", "", true},       {"", "ws01", true},
        {"CORP", "WS01", true},       {"", "", false},       {"AzureAD", "", false},
    };
    for (const auto& c : cases) {
        // The value is built inside logged(), so the check after it covers whatever the
        // constructor writes.
        std::vector<LogLine> lines = logged([&] {
            const Domain domain(c.flat, c.dns);
            EXPECT_EQ(describe(domain),
                      std::string(c.flat) + "|" + c.dns + "|" + (c.local ? "local" : "-"));
        });
        EXPECT_EQ(lines, std::vector<LogLine>{}) << "nothing is translated";
    }
}

struct OneNameCase {
    // Also becomes the suffix of the generated test name, so it must be unique within the table
    // and hold only letters, digits and underscores.
    const char* what;
    DomainInputType type;
    const char* name;
    const char* domain;  // as describe() gives it
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const OneNameCase& c, std::ostream* os) { *os << c.what; }

class DomainFromOneName : public DomainValueTest,
                          public ::testing::WithParamInterface<OneNameCase> {};

// On a computer of the domain CORP (corp.example.com), whose controller translates its names.
TEST_P(DomainFromOneName, CompletesTheOtherForm)
{
    // Has to come before the value is built, because the constructor itself does the translation.
    qvtest::setMembership(Membership::kDomain);
    const OneNameCase& c = GetParam();
    EXPECT_EQ(describe(Domain(c.type, c.name)), c.domain);
}

// The name given keeps its spelling and only the other one is filled in: "corp" stays "corp",
// while "Corp.Example.com" gains "CORP". A failed translation leaves the other name empty. With
// kAuto a dot inside the name marks it as DNS, but "." alone is the local computer. A computer
// name moves to the DNS side as typed, with "." as the flat name: "ws01" gives ".|ws01|local",
// whereas "." takes "WS01" from the system.
INSTANTIATE_TEST_SUITE_P(
    Names, DomainFromOneName,
    ::testing::Values(
        OneNameCase{"Flat", kFlat, "corp", "corp|corp.example.com|-"},
        OneNameCase{"Dns", kDns, "Corp.Example.com", "CORP|Corp.Example.com|-"},
        OneNameCase{"AutoWithADot", kAuto, "corp.example.com", "CORP|corp.example.com|-"},
        OneNameCase{"AutoWithoutADot", kAuto, "CORP", "CORP|corp.example.com|-"},
        OneNameCase{"FlatUnknown", kFlat, "OTHER", "OTHER||-"},
        OneNameCase{"DnsUnknown", kDns, "other.example.org", "|other.example.org|-"},
        OneNameCase{"FlatAzureAD", kFlat, "AzureAD", "AzureAD||-"},
        OneNameCase{"FlatDot", kFlat, ".", ".|WS01|local"},
        OneNameCase{"AutoDot", kAuto, ".", ".|WS01|local"},
        OneNameCase{"FlatComputerName", kFlat, "ws01", ".|ws01|local"},
        OneNameCase{"DnsComputerName", kDns, "Ws01", ".|Ws01|local"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DomainValueTest, TheLocalComputerWithoutItsNameHasAnEmptyDnsName)
{
    qvsim::injectFailure("GetComputerNameW", ERROR_ACCESS_DENIED, -1);
    // The flat name "." is enough to make the value local, so the failed lookup costs only the DNS
    // name.
    EXPECT_EQ(describe(Domain(kFlat, ".")), ".||local");
}

TEST_F(DomainValueTest, AFlatNameOnAnAzureOnlyComputerIsNotTranslated)
{
    qvtest::setMembership(Membership::kAzureOnly);
    // Checks the premise. Under another join type the empty log below would say nothing about
    // Azure, so the test stops here if it does not hold.
    ASSERT_EQ(GetDomainJoinType(), kAzure);

    std::string domain;
    EXPECT_EQ(logged([&] { domain = describe(Domain(kFlat, "CORP")); }), std::vector<LogLine>{});
    EXPECT_EQ(domain, "CORP||-");

    // A DNS name is translated on every computer.
    const std::vector<LogLine> lines = logged([] { Domain(kDns, kDnsName); });
    // Only the presence of the line is asked for, so the translation may log others around it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), LogLine{"DEBUG", kNetworkAsked}), lines.end());
}

TEST_F(DomainValueTest, InputTypesOutsideTheThreeAreRefused)
{
    // Built from two names, so it involves no input type; the refusal by match() below is
    // therefore that method's own check.
    const Domain domain(kFlatName, kDnsName);
    for (const int type : {3, -1}) {
        SCOPED_TRACE(type);
        const auto inputType = static_cast<DomainInputType>(type);
        qvtest::expectThrows<nc::Exception>([&] { Domain(inputType, kFlatName); },
                                            "invalid input type", 1046);
        qvtest::expectThrows<nc::Exception>([&] { domain.match(inputType, kFlatName); },
                                            "invalid input type", 1046);
    }
}

TEST_F(DomainValueTest, MatchComparesTheFormOfTheInputTypeIgnoringCase)
{
    const Domain corp(kFlatName, kDnsName);
    const Domain local(".", kComputer);
    // The rows refer to the two values above instead of copying them, so both must outlive the
    // table.
    const struct {
        const Domain& domain;
        DomainInputType type;
        const char* name;
        bool matches;
    } cases[] = {
        {corp, kFlat, "corp", true},
        {corp, kFlat, "corp.example.com", false},
        {corp, kDns, "CORP.EXAMPLE.COM", true},
        {corp, kDns, "corp", false},
        {corp, kAuto, "Corp", true},
        {corp, kAuto, "corp.EXAMPLE.com", true},
        {corp, kAuto, "other", false},
        // The local computer answers a flat name by its computer name as well as by ".".
        {local, kFlat, "ws01", true},
        {local, kFlat, ".", true},
        {local, kFlat, "other", false},
        {local, kDns, "Ws01", true},
        {local, kDns, ".", false},
    };
    // kAuto accepts either form, so "Corp" and "corp.EXAMPLE.com" both match corp, while kFlat and
    // kDns each look at their own side. For local, "." is a flat name only and fails as kDns.
    for (const auto& c : cases)
        EXPECT_EQ(c.domain.match(c.type, c.name), c.matches)
            << describe(c.domain) << " " << c.type << " " << c.name;
}

}  // namespace
