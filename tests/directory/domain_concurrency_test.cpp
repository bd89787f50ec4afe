// The domain facts from many threads at once: the one-time join type, the run-time loaded
// "netapi32", the translation cache registration and the machine's stand-in functions.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "directory/domain/domain_join.h"
#include "directory/domain/name_translation.h"
#include "directory/mfa_policy_lists/mfa_policy_lists.h"
#include "platform/sim/domain.h"
#include "platform/sim/domain_accounts.h"
#include "platform/sim/machine.h"
#include "runtime/dynamic_library.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/module_thread.h"
#include "tests/support/steady_clock_driver.h"

namespace {

using namespace nc::domain;

// Calls the domain lookups from eight threads at once on the simulated machine and checks that
// each answer fits a state the machine can be in. The fixture resets the simulator around each
// test and checks afterwards that no network buffer or join information is still held. onThreads
// lets its threads go together and joins them before it returns, so results written to one slot
// per thread can then be read without a lock. Values kept once per process are raced only by their
// first calls, so the machine is set up before the threads start.
constexpr int kThreads = 8;

class DomainConcurrency : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        // exchangeLevel gives back the level it replaces, and TearDown needs that value to restore
        // the logging of the process.
        savedLevel_ = nc::logging::exchangeLevel(nc::logging::OFF);
    }
    void TearDown() override
    {
        // Both counts are read before the reset below, so they show what the test itself left
        // behind.
        EXPECT_EQ(qvsim::liveNetApiBuffers(), 0u);
        EXPECT_EQ(qvsim::liveAadJoinInformation(), 0u);
        nc::logging::exchangeLevel(savedLevel_);
        qvsim::reset();
    }

    // Runs `body` on kThreads threads that start together.
    template <typename F>
    static void onThreads(F body)
    {
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        // t is captured by value because the loop goes on changing it while earlier threads run.
        // The rest can be captured by reference because the joins below outlast every use.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Blocks until all kThreads have arrived, so that no early thread finishes the
                // first call alone.
                start.arrive_and_wait();
                body(t);
            });
        for (auto& thread : threads) thread.join();
    }

private:
    int savedLevel_ = nc::logging::OFF;
};

TEST_F(DomainConcurrency, FirstCallsFromManyThreadsShareOneJoinType)
{
    qvsim::joinDomain("CORP", "corp.example.com");
    qvsim::joinAzureAD();
    // Each thread writes only its own element. The prefilled kNotJoined differs from the expected
    // kHybrid, so a slot left unwritten fails the test.
    std::vector<DomainJoinType> seen(kThreads, kNotJoined);
    onThreads([&](int t) { seen[t] = GetDomainJoinType(); });
    for (const DomainJoinType type : seen) EXPECT_EQ(type, kHybrid);
    EXPECT_EQ(nc::library::getLibraryRegistry().libraries.count("netapi32"), 1u);
}

// A cache that knows one pair; it only counts what it is asked to store.
class OnePairCache final : public DomainInfoCache {
public:
    std::string GetDnsName(const std::string& flatName) override
    {
        // A name the cache does not know is reported by throwing; the translation then goes on to
        // the network, as the lookups of CORP below rely on.
        if (flatName != "FABRIKAM") throw nc::NotFound("domain info");
        return "fabrikam.example.org";
    }
    std::string GetFlatName(const std::string&) override { throw nc::NotFound("domain info"); }
    void SetDomainInfo(const std::string&, const std::string&) override { ++stores; }

    // Atomic because several lookup threads can store through the one registered cache at the same
    // time.
    std::atomic<int> stores{0};
};

TEST_F(DomainConcurrency, LookupsWhileTheMachineAndTheCacheChange)
{
    const auto cache = std::make_shared<OnePairCache>();
    qvsim::setComputerName("WS02");
    std::atomic<bool> stop{false};
    // The setters run one by one, so lookups also meet the states in between. For example, an odd
    // round leaves the domain before it renames the computer, which for a moment gives a workgroup
    // computer still called WS01.
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i) {
            if (i % 2 == 0) {
                qvsim::joinDomain("CORP", "corp.example.com");
                qvsim::joinAzureAD();
                qvsim::setComputerName("WS01");
                setDomainInfoCache(cache);
            } else {
                qvsim::setWorkgroup("WORKGROUP");
                qvsim::leaveAzureAD();
                qvsim::setComputerName("WS02");
                setDomainInfoCache(nullptr);
            }
        }
    });

    // The flat name is the domain while joined and the lower-cased computer name in a workgroup,
    // hence both ws01 and ws02. An empty name is not allowed, since the changer never leaves the
    // computer without either.
    const std::set<std::string> flatNames = {"corp", "ws01", "ws02"};
    const std::set<std::string> dnsNames = {"", "corp.example.com"};
    onThreads([&](int) {
        for (int i = 0; i < 100; ++i) {
            isAzureADJoined();
            IsComputerDomainJoined();
            EXPECT_EQ(flatNames.count(GetComputerDomainFlatName()), 1u);
            EXPECT_EQ(dnsNames.count(GetDnsNameFromFlatName("CORP")), 1u);
            const std::string fabrikam = GetDnsNameFromFlatName("FABRIKAM");
            // Only the cache knows FABRIKAM, so the answer is empty whenever no cache is
            // registered.
            EXPECT_TRUE(fabrikam.empty() || fabrikam == "fabrikam.example.org") << fabrikam;
            std::string netbios;
            EXPECT_TRUE(GetComputerNetbiosName(netbios));
            EXPECT_TRUE(netbios == "WS01" || netbios == "WS02") << netbios;
            nc::user_ou_mfa_policy::isValidOuList({"OU=Sales"});
        }
    });
    stop = true;
    // The changer must have ended before the cache is taken out, or a last even round could
    // register it again.
    changer.join();
    setDomainInfoCache(nullptr);
}

}  // namespace

namespace {

using namespace nc::domain;

TEST_F(DomainConcurrency, FirstCallsOfTheMachineDomainNameGetTheirFlagsAnswer)
{
    qvsim::setComputerName("QV-WKS01");
    qvsim::joinDomain("CORP", "corp.example.com");
    std::vector<std::string> seen(kThreads);
    // The flag picks one of two different names: thread 2 passes true and expects "corp", thread 3
    // passes false and expects "QV-WKS01". An answer kept for one flag must not reach callers with
    // the other.
    onThreads([&](int t) { seen[t] = GetMachineDomainName(t % 2 == 0); });
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], t % 2 == 0 ? "corp" : "QV-WKS01");
}

// Two translations at once, each with its two racing lookups; every lookup thread ends before the
// test does, so that the sanitizer sees the whole of them.
TEST_F(DomainConcurrency, SamToUpnTranslationsRaceTheirLookupsCleanly)
{
    qvsim::joinDomain("CORP", "corp.example.com");
    qvsim::addDomainAccount({"CORP", "jdoe", "", "S-1-5-21-1-2-3-1105", ""});
    std::vector<std::string> seen(kThreads);
    onThreads([&](int t) { seen[t] = TranslateSamToUpnCompatible(t % 2 ? "CORP\\jdoe" : "x\\y"); });
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(seen[t], t % 2 ? "jdoe@corp.example.com" : "");
    // A lookup thread may still be running when its translation has returned, so the counts of
    // bindings and results are meaningful only once the module counter is back at 0.
    EXPECT_TRUE(qvtest::eventually([] { return nc::moduleReferenceCounter().load() == 0; }));
    EXPECT_EQ(qvsim::liveDsBindings(), 0u);
    EXPECT_EQ(qvsim::liveDsNameResults(), 0u);
}

}  // namespace
