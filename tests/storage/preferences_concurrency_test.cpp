// Threads that stage and flush preferences at the same time.
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/memory_prefs.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "storage/preferences.h"
#include "tests/support/simulated_machine.h"

namespace {

constexpr int kRounds = 12;
constexpr int kFlushAttempts = 50;

// Flushes the user's staged values. On a loaded machine the other thread can hold the file's write
// lock longer than the busy retries wait; the values stay staged then, so the flush is tried again.
// What still fails is returned as text, so that the test reports it instead of ending the process.
std::string flushPatiently(nc::MemoryPrefs& prefs, const std::string& user)
{
    std::string failure;
    for (int attempt = 0; attempt < kFlushAttempts; ++attempt) {
        try {
            prefs.flush(user);
            return {};
        } catch (const nc::Exception& e) {
            failure = std::to_string(e.getCode()) + " " + e.what();
            if (e.getCode() != nc::err::QV_SQLITE_DATABASE_BUSY && e.getCode() != nc::err::QV_EFAIL)
                break;
        }
    }
    return user + ": " + failure;
}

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
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    for (const auto& user : users) {
        threads.emplace_back([&, user] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                prefs.set(user, "key" + std::to_string(round), round % 2 == 0);
                prefs.set(user + "-discarded", "key", true);
                if (auto failure = flushPatiently(prefs, user); !failure.empty()) {
                    std::lock_guard lock(failuresMutex);
                    failures.push_back(std::move(failure));
                    return;
                }
                prefs.removeUser(user + "-discarded");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(failures.empty()) << failures.front();

    for (const auto& user : users) {
        nc::Preferences stored(user);
        for (int round = 0; round < kRounds; ++round)
            EXPECT_EQ(stored.get<int>("key" + std::to_string(round)), round % 2 == 0 ? 1 : 0)
                << user << " " << round;
        EXPECT_FALSE(nc::Preferences(user + "-discarded").exists("key"));
    }
}

}  // namespace
