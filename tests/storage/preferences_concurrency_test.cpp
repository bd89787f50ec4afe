// Threads that stage and flush preferences at the same time, and a construction that meets a
// schema another connection is creating.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "storage/master_key.h"
#include "storage/memory_prefs.h"
#include "storage/preferences.h"
#include "tests/storage/raw_connection.h"
#include "tests/storage/statement_trace.h"
#include "tests/support/simulated_machine.h"

namespace {

constexpr int kRounds = 12;

using PreferencesConcurrency = qvtest::SimulatedMachineTest;

TEST_F(PreferencesConcurrency, TwoUsersStagingAndFlushingLoseNothing)
{
    nc::logging::exchangeLevel(nc::logging::ERROR);
    // The file exists: the threads meet in its write-ahead log, one short write at a time. (Its
    // creation takes locks that readers wait for as well.)
    nc::Preferences();
    nc::MemoryPrefs prefs;
    const std::vector<std::string> users = {"alice", "bob"};
    std::latch start(static_cast<std::ptrdiff_t>(users.size()));
    std::vector<std::thread> threads;
    for (const auto& user : users) {
        threads.emplace_back([&, user] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                prefs.set(user, "key" + std::to_string(round), round % 2 == 0);
                prefs.set(user + "-discarded", "key", true);
                prefs.flush(user);
                prefs.removeUser(user + "-discarded");
            }
        });
    }
    for (auto& thread : threads) thread.join();

    for (const auto& user : users) {
        nc::Preferences stored(user);
        for (int round = 0; round < kRounds; ++round)
            EXPECT_EQ(stored.get<int>("key" + std::to_string(round)), round % 2 == 0 ? 1 : 0)
                << user << " " << round;
        EXPECT_FALSE(nc::Preferences(user + "-discarded").exists("key"));
    }
}

TEST_F(PreferencesConcurrency, SchemaMadeByAnotherConnectionMeanwhileIsNotMadeAgain)
{
    // A blank file whose creator still holds the write lock.
    std::filesystem::create_directories(appFolder());
    qvtest::RawConnection creator(appFile(".qvpref"), qvtest::keyedSetup(nc::getMasterKey()));
    ASSERT_EQ(creator.exec("BEGIN IMMEDIATE;"), 0);

    qvtest::StatementTrace trace;
    std::thread constructing([] { nc::Preferences("u").set<int>("k", 1); });
    // Once the construction waits for the lock, the creator finishes the schema its own way
    // (without switching to write-ahead logging) and lets go.
    while (trace.count("BEGIN IMMEDIATE TRANSACTION;") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(creator.exec("CREATE TABLE KeyValueTable (key TEXT NOT NULL, owner TEXT NOT NULL "
                           "COLLATE NOCASE, val BLOB, PRIMARY KEY(key, owner));"
                           "PRAGMA user_version = 3; COMMIT;"),
              0);
    constructing.join();

    // The construction (traced; the creator is not) made nothing of the schema.
    EXPECT_FALSE(trace.mentions("CREATE TABLE"));
    EXPECT_FALSE(trace.mentions("user_version ="));
    EXPECT_FALSE(trace.mentions("journal_mode"));
    qvtest::RawConnection reader(appFile(".qvpref"), qvtest::keyedSetup(nc::getMasterKey()));
    EXPECT_EQ(reader.text("PRAGMA journal_mode;"), "delete");
    EXPECT_EQ(reader.text("SELECT val FROM KeyValueTable WHERE key = 'k';"), "1");
}

}  // namespace
