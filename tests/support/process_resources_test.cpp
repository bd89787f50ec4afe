// The resource baseline: a thread or descriptor made after it is reported, a thread that was there
// and ends is not, and nothing new reads as nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/process_resources.h"

namespace {

using namespace std::chrono_literals;

TEST(ResourceBaselineTest, ReportsWhatWasMadeAfterItAndNotWhatEnded)
{
    std::promise<void> endEarlier;
    std::promise<void> earlierRuns;
    std::thread earlier([ended = endEarlier.get_future(), &earlierRuns]() mutable {
        earlierRuns.set_value();
        ended.wait();
    });
    // The baseline is taken once the thread runs: while it starts, the runtime may hold a
    // descriptor of its own for a moment.
    earlierRuns.get_future().wait();
    const qvtest::ResourceBaseline baseline;
    EXPECT_EQ(baseline.leftBehind(0ms), "");

    // A thread of the baseline ends: nothing is left behind, whenever the kernel stops listing it.
    endEarlier.set_value();
    earlier.join();
    EXPECT_EQ(baseline.leftBehind(0ms), "");

    // A thread made since is reported, by its id, for as long as it runs.
    std::promise<void> endLater;
    std::thread later([ended = endLater.get_future()]() mutable { ended.wait(); });
    const std::string withThread = baseline.leftBehind(50ms);
    EXPECT_NE(withThread.find("threads not in the baseline: "), std::string::npos) << withThread;
    EXPECT_EQ(baseline.newThreads(), withThread);
    endLater.set_value();
    later.join();
    EXPECT_EQ(baseline.leftBehind(), "") << "the joined thread is gone once the kernel drops it";

    // A descriptor opened since is reported by the count.
    const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    const std::string withDescriptor = baseline.leftBehind(50ms);
    EXPECT_NE(withDescriptor.find("descriptors against the baseline's"), std::string::npos)
        << withDescriptor;
    ::close(descriptor);
    EXPECT_EQ(baseline.leftBehind(), "");
}

}  // namespace
