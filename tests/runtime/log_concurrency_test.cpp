// Threads log while another changes the level: no data race (this program also runs under
// ThreadSanitizer), each thread gets its own number, START is written once and no line is torn.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "runtime/log.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace nc::logging;

// Three threads share the logger: two write 300 lines each while a third cycles the level. Text is
// checked after the joins, so the whole output is examined at once.
TEST(LogConcurrency, LoggingWhileTheLevelChanges)
{
    qvtest::StderrCapture capture;
    std::atomic<bool> stop{false};
    std::atomic<int> running{2};
    std::vector<std::uint64_t> numbers(2);

    auto logger = [&](int index) {
        for (int i = 0; i < 300; ++i) info("worker ", index, " line ", i);
        // The log state belongs to the calling thread, so its number has to be read on the worker
        // itself. Each worker fills its own element, which is read only after the join.
        numbers[index] = threadLogState().threadNumber;
        --running;
    };
    std::thread changer([&] {
        // None of these levels is below INFO, so no worker line is filtered out at any moment;
        // adding WARN here would break the count of 600.
        const int levels[] = {INFO, DEBUG, TRACE, XTRCE};
        for (int i = 0; !stop.load(); ++i) exchangeLevel(levels[i % 4]);
        exchangeLevel(DEBUG);
    });
    std::thread a(logger, 0);
    std::thread b(logger, 1);
    a.join();
    b.join();
    stop = true;
    changer.join();

    EXPECT_NE(numbers[0], 0u);
    EXPECT_NE(numbers[1], 0u);
    EXPECT_NE(numbers[0], numbers[1]);

    const std::string text = capture.text();
    std::size_t starts = 0;
    for (std::size_t at = text.find(" START "); at != std::string::npos;
         at = text.find(" START ", at + 1))
        ++starts;
    // The count is one only if nothing in this process logged before the capture began.
    EXPECT_EQ(starts, 1u);

    const std::regex line(R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (INFO |DEBUG) \d+ +.*)");
    std::istringstream in(text);
    std::size_t workerLines = 0;
    for (std::string l; std::getline(in, l, '\n');) {
        ASSERT_FALSE(l.empty());
        ASSERT_EQ(l.back(), '\r') << l;
        l.pop_back();
        // An empty separator line arrives as a lone CR, since getline has already taken the LF.
        if (l.empty()) continue;
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        if (l.find(" worker ") != std::string::npos) ++workerLines;
    }
    EXPECT_EQ(workerLines, 600u);
}

}  // namespace
