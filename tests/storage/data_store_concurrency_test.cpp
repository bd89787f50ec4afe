// Threads that open the data store of a fresh machine at the same time, each on its own
// connection: the schema is created once and every thread gets a usable store.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "idp/capability/capability.h"
#include "runtime/exceptions.h"
#include "storage/capabilities_table.h"
#include "storage/data_store.h"
#include "tests/storage/data_store_fixture.h"
#include "tests/storage/statement_trace.h"

namespace {

using DataStoreConcurrency = qvtest::DataStoreTest;

TEST_F(DataStoreConcurrency, FirstOpensAtOnceCreateTheSchemaOnce)
{
    nc::logging::exchangeLevel(nc::logging::ERROR);
    const std::vector<std::string> users = {"alice", "bob", "carol"};
    qvtest::StatementTrace trace;
    std::latch start(static_cast<std::ptrdiff_t>(users.size()));
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (const auto& user : users) {
        threads.emplace_back([&, user] {
            start.arrive_and_wait();
            try {
                nc::DataStore store;
                nc::CapabilitiesTable(store, user)
                    .SetCapabilitiesList({nc::Capability("c-" + user, "n", "sms", "", 0)});
            } catch (const std::exception& e) {
                std::lock_guard lock(failuresMutex);
                failures.push_back(user + ": " + e.what());
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(failures, std::vector<std::string>{});
    std::size_t creations = 0;
    for (const auto& sql : trace.statements())
        if (sql.rfind("CREATE TABLE IF NOT EXISTS capabilities ", 0) == 0) ++creations;
    EXPECT_EQ(creations, 1u);
    EXPECT_EQ(trace.count("PRAGMA journal_mode=WAL;"), 1u);

    auto file = rawFile();
    EXPECT_EQ(file->text("PRAGMA user_version;"), "8");
    EXPECT_EQ(file->text("PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(file->text("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT "
                         "LIKE 'sqlite_%';"),
              "10");
    EXPECT_EQ(file->text("SELECT group_concat(capability_id, ' ') FROM (SELECT capability_id "
                         "FROM capabilities ORDER BY capability_id);"),
              "c-alice c-bob c-carol");
}

}  // namespace
