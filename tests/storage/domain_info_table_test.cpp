// The domain-information table on a real data store: pairs of DNS and flat names, each name in one
// pair, found without regard to ASCII case; and the table registered as the cache of the domain-
// name translation.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "directory/domain/domain.h"
#include "directory/domain/domain_join.h"
#include "platform/sim/domain.h"
#include "runtime/exceptions.h"
#include "storage/domain_info_cache.h"
#include "storage/domain_info_table.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/storage/statement_trace.h"
#include "tests/support/expect_throws.h"
#include "tests/support/stderr_capture.h"

namespace {

using nc::DataStoreTableException;
using nc::DomainInfoTable;
using qvtest::LogLine;

constexpr const char* kAskingNetwork =
    "Unable to get domain info from db, trying to get it from network";

class DomainInfoTableTest : public qvtest::OpenDataStoreTest {
protected:
    DomainInfoTable table() { return DomainInfoTable(*store_); }

    // "dns_name=flat_name" of every pair, sorted.
    std::string pairs()
    {
        return file_->text(
            "SELECT group_concat(pair, ' ') FROM (SELECT dns_name || '=' || flat_name AS pair FROM "
            "domain_info ORDER BY 1);");
    }
};

TEST_F(DomainInfoTableTest, LookupsIgnoreCaseAndGiveTheStoredCase)
{
    table().SetDomainInfo("CORP", "Corp.Example.com");
    EXPECT_EQ(table().GetDnsName("corp"), "Corp.Example.com");
    EXPECT_EQ(table().GetFlatName("CORP.EXAMPLE.COM"), "CORP");

    for (const auto& lookup : {std::function<void()>{[&] { table().GetDnsName("OTHER"); }},
                               std::function<void()>{[&] { table().GetFlatName("corp"); }}})
        qvtest::expectThrows<DataStoreTableException>(
            lookup, "DataStoreTableException: domain info by domain name not found", 1135);
}

TEST_F(DomainInfoTableTest, APairStoredInAnotherCaseIsNotWrittenAgain)
{
    table().SetDomainInfo("CORP", "corp.example.com");
    qvtest::StatementTrace trace;
    store_ = std::make_unique<nc::DataStore>();  // a connection the trace sees
    table().SetDomainInfo("corp", "CORP.Example.COM");
    EXPECT_TRUE(trace.mentions("SELECT 1 FROM domain_info"));
    EXPECT_FALSE(trace.mentions("INSERT"));
    EXPECT_EQ(pairs(), "corp.example.com=CORP");
}

TEST_F(DomainInfoTableTest, EachNameEndsInTheLatestPairOnly)
{
    table().SetDomainInfo("Y", "a.example.com");
    table().SetDomainInfo("X", "b.example.com");
    table().SetDomainInfo("other", "c.example.com");
    table().SetDomainInfo("x", "A.example.com");
    EXPECT_EQ(pairs(), "A.example.com=x c.example.com=other");
}

// The data store's table behind the translation of domain names.
class DomainInfoCacheTest : public DomainInfoTableTest {
protected:
    void SetUp() override
    {
        DomainInfoTableTest::SetUp();
        nc::registerDomainInfoCache();
    }
    void TearDown() override
    {
        EXPECT_NE(nc::domain::setDomainInfoCache(nullptr), nullptr);
        DomainInfoTableTest::TearDown();
    }
};

TEST_F(DomainInfoCacheTest, TranslationsAreStoredAndThenAnsweredFromTheTable)
{
    qvsim::joinDomain("CORP", "corp.example.com");
    EXPECT_EQ(nc::domain::GetDnsNameFromFlatName("corp"), "corp.example.com");
    EXPECT_EQ(pairs(), "corp.example.com=corp");

    // A domain no controller knows, once in the table, is translated without the network, also
    // for a user's domain.
    table().SetDomainInfo("FABRIKAM", "fabrikam.example.org");
    const std::vector<LogLine> lines = qvtest::logged([] {
        EXPECT_EQ(nc::domain::GetFlatNameFromDnsName("Fabrikam.Example.org"), "FABRIKAM");
        const nc::domain::Domain domain(nc::domain::kFlat, "fabrikam");
        EXPECT_EQ(domain.dnsName(), "fabrikam.example.org");
    });
    EXPECT_EQ(std::count(lines.begin(), lines.end(), LogLine{"DEBUG", kAskingNetwork}), 0);
}

}  // namespace
