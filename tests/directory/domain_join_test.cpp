// The computer's join type and domain names, against the simulated machine and its real
// "netapi32" stand-in library. The join type is kept once per process: every test runs in a
// process of its own under CTest, so each sets the machine up before its first call.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "directory/domain/domain_join.h"
#include "platform/netapi32.h"
#include "platform/sim/registry.h"
#include "runtime/dynamic_library.h"
#include "runtime/exceptions.h"
#include "tests/directory/machine_test.h"

namespace {

using namespace nc::domain;
using qvtest::kDnsName;
using qvtest::kFlatName;
using qvtest::LogLine;
using qvtest::Membership;

// Checks the join type, the computer's domain names and the translation between flat and DNS
// names, by their answers and often by the exact log lines as well. A test arranges the simulated
// machine and then makes its call inside logged, which hands back the lines written meanwhile. A
// translation asks the registered cache first and then the domain controller; for the computer's
// own DNS name the registry comes last. The tests take away one source at a time to show which one
// answers next. The cache tests register a FakeCache in SetUp and must take it out again in
// TearDown.
constexpr const char* kHistoryKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group Policy\\History";
// Written once for each Azure query that finds the library, or one of the functions it needs,
// unusable.
constexpr const char* kNetApi32Missing =
    "netapi32 library is not loaded properly. Assuming no AzureAD environment.";
// Written just before the controller is asked, whether the cache failed, had no entry or was not
// registered. A translation answered by the cache does not write it.
constexpr const char* kAskingNetwork =
    "Unable to get domain info from db, trying to get it from network";

using DomainTest = qvtest::MachineTest;

// ---- Join type ----------------------------------------------------------------------------------

struct JoinTypeCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only characters that
    // GoogleTest accepts there.
    const char* name;
    Membership membership;
    const char* netapi32MissingFunction;  // null: "netapi32" complete; "": the library is missing
    DomainJoinType expected;
};

// GoogleTest finds this overload by argument-dependent lookup; without it, a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const JoinTypeCase& c, std::ostream* os) { *os << c.name; }

class DomainJoinTypeTest : public DomainTest, public ::testing::WithParamInterface<JoinTypeCase> {};

TEST_P(DomainJoinTypeTest, IsComputedOnceFromBothMemberships)
{
    const JoinTypeCase& c = GetParam();
    qvtest::setMembership(c.membership);
    // The library has to be made unusable before the first call below, because the join type
    // computed there is kept.
    if (c.netapi32MissingFunction != nullptr) {
        if (*c.netapi32MissingFunction == '\0')
            qvsim::setLibraryPresent("netapi32", false);
        else
            qvsim::setLibraryFunctionMissing("netapi32", c.netapi32MissingFunction);
    }

    const std::vector<LogLine> lines = logged([&] { EXPECT_EQ(GetDomainJoinType(), c.expected); });
    const bool netapi32Usable = c.netapi32MissingFunction == nullptr;
    // Only this line is counted, since the loader writes lines of its own when something is
    // missing. A complete library must give none, an unusable one exactly one.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), LogLine{"ERROR", kNetApi32Missing}),
              netapi32Usable ? 0 : 1);

    // The value stays for the process, whatever the machine does later.
    qvsim::reset();
    // A fresh computation would now give kNotJoined, so the cases that expect another type show
    // that the first value was kept.
    qvsim::setUnjoined();
    EXPECT_EQ(logged([&] { EXPECT_EQ(GetDomainJoinType(), c.expected); }), std::vector<LogLine>{});
}

// An unusable library takes away only the Azure half of the answer: the hybrid machine then counts
// as Active Directory, while the Azure-only machine has nothing left and counts as not joined.
INSTANTIATE_TEST_SUITE_P(
    Machines, DomainJoinTypeTest,
    ::testing::Values(
        JoinTypeCase{"AzureAndDomain", Membership::kHybrid, nullptr, kHybrid},
        JoinTypeCase{"AzureOnly", Membership::kAzureOnly, nullptr, kAzure},
        JoinTypeCase{"DomainOnly", Membership::kDomain, nullptr, kActiveDirectory},
        JoinTypeCase{"Workgroup", Membership::kWorkgroup, nullptr, kNotJoined},
        JoinTypeCase{"Netapi32MissingOnHybrid", Membership::kHybrid, "", kActiveDirectory},
        JoinTypeCase{"AadQueryMissingOnAzureOnly", Membership::kAzureOnly,
                     "NetGetAadJoinInformation", kNotJoined}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DomainTest, JoinTypeNames)
{
    const std::vector<std::pair<DomainJoinType, std::string>> names = {
        {kAzure, "Azure"},
        {kActiveDirectory, "Active Directory"},
        {kHybrid, "Hybrid"},
        {kNotJoined, "Not Joined"},
    };
    for (const auto& [type, name] : names) EXPECT_EQ(GetDomainJoinTypeName(type), name);

    // Two values outside the four named ones, one of them negative. The message ends after its
    // blank without the value, so both give the same text.
    for (const std::int32_t value : {4, -1}) {
        SCOPED_TRACE(value);
        const std::vector<LogLine> lines = logged([&] {
            qvtest::expectThrows<nc::Exception>(
                [&] { GetDomainJoinTypeName(static_cast<DomainJoinType>(value)); },
                "Domain: Invalid domain join type ", 1024);
        });
        EXPECT_EQ(lines, (std::vector<LogLine>{
                             {"DEBUG", "Exception: Domain: Invalid domain join type , error: 1024"}}));
    }
}

// ---- Azure AD and domain membership -------------------------------------------------------------

TEST_F(DomainTest, AzureJoinIsAskedAtEveryCall)
{
    // Unlike the join type, this answer is not kept: joining and leaving each show at the very
    // next call.
    EXPECT_FALSE(isAzureADJoined());
    qvsim::joinAzureAD();
    EXPECT_TRUE(isAzureADJoined());
    EXPECT_TRUE(isAzureADJoined());
    qvsim::leaveAzureAD();
    EXPECT_FALSE(isAzureADJoined());
}

TEST_F(DomainTest, AFailingAzureQueryCountsAsNotJoined)
{
    qvsim::joinAzureAD();
    // The injected failure is used up by one query, so the second call below sees the real state
    // again. This also shows that the failed answer was not kept.
    qvsim::injectFailure("NetGetAadJoinInformation", static_cast<std::uint32_t>(E_ACCESSDENIED));
    EXPECT_FALSE(isAzureADJoined());
    EXPECT_TRUE(isAzureADJoined());
}

TEST_F(DomainTest, AnUnusableNetapi32MeansNoAzureJoinUntilItLoads)
{
    qvsim::joinAzureAD();
    qvsim::setLibraryPresent("netapi32", false);
    EXPECT_EQ(logged([] { EXPECT_FALSE(isAzureADJoined()); }),
              (std::vector<LogLine>{
                  {"DEBUG", "Exception: Unable to load library: netapi32, error: 1024"},
                  {"ERROR", kNetApi32Missing}}));

    for (const char* function : {"NetGetAadJoinInformation", "NetFreeAadJoinInformation"}) {
        SCOPED_TRACE(function);
        qvsim::setLibraryFunctionMissing("netapi32", function);
        const std::vector<LogLine> lines = logged([] { EXPECT_FALSE(isAzureADJoined()); });
        // The loader logs what it could not resolve; this part adds its one ERROR line last.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), (LogLine{"ERROR", kNetApi32Missing}));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), LogLine{"ERROR", kNetApi32Missing}), 1);
    }
    // A library that could not be fully resolved must not stay registered, or later calls would
    // find the unusable entry instead of loading it anew.
    EXPECT_TRUE(nc::library::getLibraryRegistry().libraries.empty());

    // Nothing of the failures was kept: once the library is complete, the next call loads it.
    qvsim::setLibraryPresent("netapi32", true);
    EXPECT_TRUE(isAzureADJoined());
}

TEST_F(DomainTest, DomainMembershipAndFlatNameFollowTheJoinState)
{
    qvsim::setComputerName("ws-0042");
    struct Case {
        const char* name;
        // A plain function pointer is enough because the setup lambdas capture nothing.
        void (*setUp)();
        bool joined;
        std::string flatName;
    };
    // In a workgroup the computer's own name stands in for the domain. The flat name comes out
    // lower-cased: joining "Corp" gives "corp".
    const std::vector<Case> cases = {
        {"workgroup", [] { qvsim::setWorkgroup("OFFICE"); }, false, "ws-0042"},
        {"domain", [] { qvsim::joinDomain("Corp", kDnsName); }, true, "corp"},
        {"unjoined", [] { qvsim::setUnjoined(); }, false, ""},
        {"unknown", [] { qvsim::setJoinStatusUnknown(); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        EXPECT_EQ(IsComputerDomainJoined(), c.joined);
        std::string flatName;
        // The lookup is logged even when the name is empty, as long as the join state itself could
        // be read.
        EXPECT_EQ(logged([&] { flatName = GetComputerDomainFlatName(); }),
                  (std::vector<LogLine>{{"DEBUG", "looked up computer domain: '" + c.flatName + "'"}}));
        EXPECT_EQ(flatName, c.flatName);
    }

    // When the join state cannot be read, the computer counts as not joined and its domain is
    // unknown; nothing is logged.
    qvsim::joinDomain(kFlatName, kDnsName);
    // Two failures, because each of the two calls below reads the join state for itself.
    qvsim::injectFailure("NetGetJoinInformation", ERROR_ACCESS_DENIED, 2);
    EXPECT_FALSE(IsComputerDomainJoined());
    EXPECT_EQ(logged([] { EXPECT_EQ(GetComputerDomainFlatName(), ""); }), std::vector<LogLine>{});
}

TEST_F(DomainTest, NetbiosNameIsTheComputerName)
{
    qvsim::setComputerName("ABCDEFGHIJKLMNO");  // the longest a NetBIOS name can be
    // Filled beforehand to show that the call replaces the old text. On failure the text is
    // cleared as well, so the name read before does not survive in it.
    std::string name = "stale";
    EXPECT_TRUE(GetComputerNetbiosName(name));
    EXPECT_EQ(name, "ABCDEFGHIJKLMNO");

    // One failure is for the direct call, the other for the flat name of the workgroup computer
    // below, which reads the computer name again.
    qvsim::injectFailure("GetComputerNameW", ERROR_ACCESS_DENIED, 2);
    EXPECT_FALSE(GetComputerNetbiosName(name));
    EXPECT_EQ(name, "");

    // A workgroup computer whose name cannot be read has no domain name.
    EXPECT_EQ(logged([] { EXPECT_EQ(GetComputerDomainFlatName(), ""); }),
              (std::vector<LogLine>{{"DEBUG", "looked up computer domain: ''"}}));
}

// ---- DNS name of the computer's domain ----------------------------------------------------------

TEST_F(DomainTest, AWorkgroupComputerHasADnsNameOnlyInTheRegistry)
{
    qvsim::setComputerName("WS01");
    const std::vector<LogLine> lines =
        logged([] { EXPECT_EQ(GetComputerDomainDnsName(), ""); });
    // The lines show the order of the sources: the flat name is found first, the controller is
    // asked about it and fails, and then the registry key turns out not to exist.
    EXPECT_EQ(lines, (std::vector<LogLine>{
                         {"DEBUG", "looked up computer domain: 'ws01'"},
                         {"DEBUG", kAskingNetwork},
                         {"DEBUG", "Error 1355 getting dns domain name 'ws01' from network"},
                         {"DEBUG", std::string("Exception: RegOpenKeyEx(): Key \"") + kHistoryKey +
                                       "\" does not exist: Item not found, error: 1024"},
                         {"DEBUG", "Computer domain dns name not found on registry"},
                     }));

    // Only the registry has changed since the call above, so the name can come from nowhere else.
    qvsim::setRegistryString(kHistoryKey, "MachineDomain", "branch.example.org");
    EXPECT_EQ(GetComputerDomainDnsName(), "branch.example.org");
}

TEST_F(DomainTest, AJoinedComputerGetsItsDnsNameFromTheController)
{
    qvsim::joinDomain(kFlatName, kDnsName);
    // Differs from the controller's name on purpose, so that the answer tells which source gave
    // it.
    qvsim::setRegistryString(kHistoryKey, "MachineDomain", "stale.example.org");
    EXPECT_EQ(GetComputerDomainDnsName(), kDnsName);

    // Controller unreachable: the registry's record of the domain.
    qvsim::injectFailure("DsGetDcNameA", 1311, -1);
    EXPECT_EQ(GetComputerDomainDnsName(), "stale.example.org");
}

TEST_F(DomainTest, MachineDomainFromTheRegistryIsEmptyOnAnyFailure)
{
    const std::vector<std::pair<const char*, void (*)()>> failures = {
        {"no key", [] {}},
        {"no value", [] { qvsim::createRegistryKey(kHistoryKey); }},
        {"not a text", [] { qvsim::setRegistryDword(kHistoryKey, "MachineDomain", 1); }},
        {"access denied",
         [] {
             // The value itself is good here, so only the denied access can make the answer empty.
             qvsim::setRegistryString(kHistoryKey, "MachineDomain", kDnsName);
             qvsim::denyRegistryAccess(kHistoryKey);
         }},
    };
    for (const auto& [name, setUp] : failures) {
        SCOPED_TRACE(name);
        // Clears what the previous case put in the registry; without this, its key and value would
        // still be there for the next one.
        qvsim::reset();
        setUp();
        const std::vector<LogLine> lines =
            logged([] { EXPECT_EQ(GetMachineDomainFromRegistry(), ""); });
        ASSERT_FALSE(lines.empty());
        // Only the last line is compared, because the lines before it depend on the kind of
        // failure.
        EXPECT_EQ(lines.back(), (LogLine{"DEBUG", "Computer domain dns name not found on registry"}));
    }
}

// ---- Flat <-> DNS translation -------------------------------------------------------------------

TEST_F(DomainTest, TranslatesTheComputersOwnDomainBothWays)
{
    qvsim::joinDomain(kFlatName, kDnsName);
    // Letter case does not matter, and a name already in the wanted form is accepted too. The
    // answer has the controller's spelling, not the caller's: "Corp.Example.COM" comes back as
    // kDnsName.
    const std::vector<std::pair<std::string, std::string>> toDns = {
        {"CORP", kDnsName}, {"corp", kDnsName}, {"Corp.Example.COM", kDnsName}};
    for (const auto& [name, expected] : toDns) EXPECT_EQ(GetDnsNameFromFlatName(name), expected) << name;
    const std::vector<std::pair<std::string, std::string>> toFlat = {
        {kDnsName, "CORP"}, {"CORP.EXAMPLE.COM", "CORP"}, {"corp", "CORP"}};
    for (const auto& [name, expected] : toFlat) EXPECT_EQ(GetFlatNameFromDnsName(name), expected) << name;
}

TEST_F(DomainTest, AnUnresolvableNameGivesEmptyTextAndTheControllersError)
{
    qvsim::joinDomain(kFlatName, kDnsName);
    struct Case {
        // Both directions have the same signature, so one table covers them; they also share the
        // wording of the error line, which says "dns domain name" either way.
        std::string (*translate)(const std::string&);
        std::string name;
        std::uint32_t injected;  // 0: none
        std::string error;
    };
    const std::vector<Case> cases = {
        {GetDnsNameFromFlatName, "OTHER", 0, "1355"},
        {GetFlatNameFromDnsName, "other.example.com", 0, "1355"},
        {GetDnsNameFromFlatName, "", 0, "1355"},
        {GetDnsNameFromFlatName, kFlatName, 1311, "1311"},
        {GetFlatNameFromDnsName, kDnsName, 1311, "1311"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Injected for a single query, which the one translation below uses up, so the next case
        // starts without it.
        if (c.injected != 0) qvsim::injectFailure("DsGetDcNameA", c.injected);
        const std::vector<LogLine> lines = logged([&] { EXPECT_EQ(c.translate(c.name), ""); });
        // Exactly two lines: with no cache registered there is no failed cache lookup to log
        // before the network is asked.
        EXPECT_EQ(lines, (std::vector<LogLine>{
                             {"DEBUG", kAskingNetwork},
                             {"DEBUG", "Error " + c.error + " getting dns domain name '" + c.name +
                                           "' from network"}}));
    }
}

// A domain-information cache over a map, whose lookups and stores can be made to fail.
class FakeCache final : public DomainInfoCache {
public:
    std::string GetDnsName(const std::string& flatName) override
    {
        // The first function picks the side of the pair to compare, the second the side to return;
        // GetFlatName passes them the other way round.
        return find(flatName, [](const auto& pair) { return pair.first; },
                    [](const auto& pair) { return pair.second; });
    }
    std::string GetFlatName(const std::string& dnsName) override
    {
        return find(dnsName, [](const auto& pair) { return pair.second; },
                    [](const auto& pair) { return pair.first; });
    }
    void SetDomainInfo(const std::string& flatName, const std::string& dnsName) override
    {
        // Recorded before the failure below, so stores also counts attempts that throw, while
        // pairs holds only what a later lookup can find.
        stores.emplace_back(flatName, dnsName);
        if (failStores) throw nc::DataStoreTableException(1137, "unable to store");
        pairs.emplace_back(flatName, dnsName);
    }

    std::vector<std::pair<std::string, std::string>> pairs;   // (flat, DNS)
    std::vector<std::pair<std::string, std::string>> stores;  // every store asked for
    bool failLookups = false;
    bool failStores = false;

private:
    template <typename Key, typename Answer>
    std::string find(const std::string& name, Key key, Answer answer)
    {
        // Checked before the search, so even a name that is in pairs cannot be found while lookups
        // fail.
        if (failLookups) throw nc::DataStoreTableException(1229, "database busy");
        // The comparison is exact, letter case included, and the first match wins: a pair stored
        // as "corp" does not answer for "CORP".
        for (const auto& pair : pairs)
            if (key(pair) == name) return answer(pair);
        // A missing entry is an exception and not an empty text. It has the same type as the busy
        // database above, with another code, and the translation goes on to the network after
        // either.
        throw nc::DataStoreTableException(1135, "domain info by domain name not found");
    }
};

class DomainCacheTest : public DomainTest {
protected:
    void SetUp() override
    {
        DomainTest::SetUp();
        // The call returns the cache registered before, so nullptr shows that none was left over.
        EXPECT_EQ(setDomainInfoCache(cache_), nullptr);
    }
    void TearDown() override
    {
        // Taken out before the base class cleans up, and so before the fixture goes. The returned
        // pointer shows that the test's own cache was still the registered one.
        EXPECT_EQ(setDomainInfoCache(nullptr), cache_);
        DomainTest::TearDown();
    }

    // Created with the fixture, before SetUp runs, so it is ready to be registered there.
    const std::shared_ptr<FakeCache> cache_ = std::make_shared<FakeCache>();
};

TEST_F(DomainCacheTest, ACachedNameIsTranslatedWithoutTheNetwork)
{
    cache_->pairs = {{"FABRIKAM", "fabrikam.example.org"}};  // a domain no controller knows
    // No line at all means that the cache neither failed nor lacked the name, and that the network
    // was not asked.
    EXPECT_EQ(logged([] { EXPECT_EQ(GetDnsNameFromFlatName("FABRIKAM"), "fabrikam.example.org"); }),
              std::vector<LogLine>{});
    EXPECT_EQ(GetFlatNameFromDnsName("fabrikam.example.org"), "FABRIKAM");
    EXPECT_TRUE(cache_->stores.empty());
}

TEST_F(DomainCacheTest, TheControllersAnswerIsStoredFlatNameFirst)
{
    qvsim::joinDomain(kFlatName, kDnsName);
    EXPECT_EQ(logged([] { EXPECT_EQ(GetDnsNameFromFlatName("corp"), kDnsName); }),
              (std::vector<LogLine>{
                  {"DEBUG", "Exception: DataStoreTableException: domain info by domain name not "
                            "found, error: 1135"},
                  {"DEBUG", kAskingNetwork}}));
    // Asks the controller again although the first call has stored a pair, because the cached DNS
    // name is spelled differently.
    EXPECT_EQ(GetFlatNameFromDnsName("Corp.Example.com"), "CORP");
    // The name the caller gave is stored as it was spelled, the other side as the controller gave
    // it. The flat name comes first in both directions: "corp" with kDnsName, then "CORP" with
    // "Corp.Example.com".
    EXPECT_EQ(cache_->stores, (std::vector<std::pair<std::string, std::string>>{
                                  {"corp", kDnsName}, {"CORP", "Corp.Example.com"}}));

    // An unresolvable name stores nothing.
    cache_->stores.clear();
    EXPECT_EQ(GetDnsNameFromFlatName("OTHER"), "");
    EXPECT_TRUE(cache_->stores.empty());
}

TEST_F(DomainCacheTest, AFailingCacheNeverStopsATranslation)
{
    qvsim::joinDomain(kFlatName, kDnsName);
    // With both switches on, the cache throws before the network is asked and again after it has
    // answered; the caller must still get the controller's name.
    cache_->failLookups = true;
    cache_->failStores = true;
    const std::vector<LogLine> lines =
        logged([] { EXPECT_EQ(GetDnsNameFromFlatName(kFlatName), kDnsName); });
    // The two cache errors stand on either side of the network line. Only the failed store adds a
    // warning; the failed lookup stays at DEBUG.
    EXPECT_EQ(lines, (std::vector<LogLine>{
                         {"DEBUG", "Exception: DataStoreTableException: database busy, error: 1229"},
                         {"DEBUG", kAskingNetwork},
                         {"DEBUG", "Exception: DataStoreTableException: unable to store, error: 1137"},
                         {"WARN", "Unable to update domain info on db"}}));
    // The store was tried once and not repeated after it failed.
    EXPECT_EQ(cache_->stores.size(), 1u);
}

}  // namespace
