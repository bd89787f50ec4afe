// Threads that open the data store of a fresh machine at the same time, each on its own
// connection: the schema is created once, and a thread that does not get the write lock in time
// fails cleanly with a lock time-out and can open the store again.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/exceptions.h"
#include "storage/capabilities_table.h"
#include "storage/data_store.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/storage/statement_trace.h"
#include "user_records/capability/capability.h"

namespace {

using DataStoreConcurrency = qvtest::DataStoreTest;

// Opens the store and stores the user's one capability.
void storeCapabilityOf(const std::string& user)
{
    nc::DataStore store;
    nc::CapabilitiesTable(store, user)
        .SetCapabilitiesList({nc::Capability("c-" + user, "n", "sms", "", 0)});
}

TEST_F(DataStoreConcurrency, FirstOpensAtOnceCreateTheSchemaOnce)
{
    nc::logging::exchangeLevel(nc::logging::ERROR);
    const std::vector<std::string> users = {"alice", "bob", "carol"};
    qvtest::StatementTrace trace;
    std::latch start(static_cast<std::ptrdiff_t>(users.size()));
    std::mutex failedMutex;
    std::vector<std::string> failed;
    std::vector<std::thread> threads;
    for (const auto& user : users) {
        threads.emplace_back([&, user] {
            start.arrive_and_wait();
            try {
                storeCapabilityOf(user);
            } catch (const nc::Exception& e) {
                // Only waiting too long for a lock the other threads hold may fail: 1137 at a
                // BEGIN, 1229 at another statement (slow disks make the creation take long).
                EXPECT_TRUE(e.getCode() == 1137 || e.getCode() == 1229) << e.what();
                std::lock_guard lock(failedMutex);
                failed.push_back(user);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_LT(failed.size(), users.size()) << "one thread got the write lock first";
    for (const auto& user : failed) storeCapabilityOf(user);

    std::size_t creations = 0;
    for (const auto& sql : trace.statements())
        if (sql.rfind("CREATE TABLE IF NOT EXISTS capabilities ", 0) == 0) ++creations;
    EXPECT_EQ(creations, 1u);

    auto file = rawFile();
    EXPECT_EQ(file->text("PRAGMA user_version;"), "8");
    EXPECT_EQ(file->text("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                         "LIKE 'sqlite_%';"),
              "10");
    EXPECT_EQ(file->text("SELECT group_concat(capability_id, ' ') FROM (SELECT capability_id "
                         "FROM capabilities ORDER BY capability_id);"),
              "c-alice c-bob c-carol");
}

}  // namespace
