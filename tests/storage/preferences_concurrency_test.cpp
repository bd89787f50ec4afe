// Threads that stage and flush preferences at the same time.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "storage/memory_prefs.h"
#include "storage/preferences.h"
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

}  // namespace
