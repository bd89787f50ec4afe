// The tile base shared by threads: COM references taken and given back on several threads while
// the creator drops its share, and LogonUI's sink replaced while other threads copy it. Also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "com/module_references.h"
#include "tests/support/fake_sinks.h"
#include "tests/support/simulated_machine.h"
#include "tests/tiles/test_tile.h"

namespace {

using qvtest::TestTile;

constexpr int kThreads = 4;
constexpr int kRounds = 200;

using CredentialConcurrencyTest = qvtest::SimulatedMachineTest;

TEST_F(CredentialConcurrencyTest, TheLastReleaseOnAnyThreadDestroysTheTileOnce)
{
    const std::int32_t moduleCount = kestrov::moduleReferenceCount();
    std::atomic<int> destructions{0};
    {
        std::vector<std::thread> threads;
        {
            const auto tile = qvtest::makeTestTile();
            tile->onDestroy = [&] { ++destructions; };
            TestTile* raw = tile.get();
            // Each thread holds a reference of its own from before it starts.
            for (int t = 0; t < kThreads; ++t) {
                raw->AddRef();
                threads.emplace_back([raw] {
                    for (int i = 0; i < kRounds; ++i) {
                        raw->AddRef();
                        raw->Release();
                    }
                    raw->Release();
                });
            }
        }  // the creator's share goes while the threads run
        for (std::thread& thread : threads) thread.join();
    }
    EXPECT_EQ(destructions.load(), 1);
    EXPECT_EQ(kestrov::moduleReferenceCount(), moduleCount);
}

TEST_F(CredentialConcurrencyTest, SinkIsReplacedWhileOtherThreadsCopyIt)
{
    qvtest::RecordingTileEvents first;
    qvtest::RecordingTileEvents second;
    {
        const auto tile = qvtest::makeTestTile();
        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        for (int t = 0; t < kThreads; ++t)
            readers.emplace_back([&] {
                while (!done.load()) {
                    const auto sink = tile->currentEvents();
                    if (sink) {
                        EXPECT_TRUE(sink.get() == &first || sink.get() == &second);
                    }
                }
            });
        for (int i = 0; i < kRounds; ++i) {
            ASSERT_EQ(tile->Advise(i % 2 == 0 ? &first : &second), S_OK);
            if (i % 3 == 0) {
                ASSERT_EQ(tile->UnAdvise(), S_OK);
            }
        }
        done.store(true);
        for (std::thread& reader : readers) reader.join();
        EXPECT_EQ(first.references() + second.references(), 1);
    }
    // The tile's end gave back the sink it still held.
    EXPECT_EQ(first.references(), 0);
    EXPECT_EQ(second.references(), 0);
}

}  // namespace
