// The system information called from many threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/sim/machine.h"
#include "platform/sim/system_info.h"
#include "runtime/log.h"
#include "runtime/sysinfo.h"
#include "tests/support/stderr_capture.h"

namespace {

// Doubles as the size of the result vectors below. Thread i writes only element i, so the results
// need no lock.
constexpr int kThreads = 8;

// Runs `body(i)` on kThreads threads that start together.
template <typename Body>
void onManyThreads(Body body)
{
    std::vector<std::thread> threads;
    // The threads hold `body` by reference, which lasts because all of them are joined before this
    // function returns. The index is captured by value, since the loop goes on changing it.
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&body, i] { body(i); });
    for (std::thread& thread : threads) thread.join();
}

class SysinfoConcurrency : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvsim::reset();
        // exchangeLevel hands back the level it replaces, and TearDown puts that one back.
        savedLevel_ = nc::logging::exchangeLevel(nc::logging::ERROR);
    }
    void TearDown() override
    {
        nc::logging::exchangeLevel(savedLevel_);
        qvsim::reset();
    }

private:
    int savedLevel_ = nc::logging::DEBUG;
};

TEST_F(SysinfoConcurrency, FirstCallsFromManyThreadsShareOneVersionText)
{
    // Sized before the threads start: growing the vector from several threads would move elements
    // that others are writing.
    std::vector<std::string> texts(kThreads);
    onManyThreads([&](int i) { texts[i] = sysinfo::GetCachedOSVersion(); });
    for (const std::string& text : texts) EXPECT_EQ(text, "Windows 10 Pro x64 10.0.19045");
}

TEST_F(SysinfoConcurrency, TimeZoneTextsBuiltAtOnce)
{
    qvtest::setTimeZone("CET-1CEST,M3.5.0,M10.5.0/3");
    qvsim::setSystemTime(17'829'072'000'000'000);  // 2026-07-01, summer time
    std::vector<std::vector<std::string>> texts(kThreads);
    onManyThreads([&](int i) {
        for (int n = 0; n < 50; ++n) texts[i].push_back(sysinfo::GetTimeZoneText());
    });
    // The offset stays at the standard +01:00 although the date lies in summer time; only the name
    // changes to CEST.
    for (const auto& perThread : texts)
        for (const std::string& text : perThread) EXPECT_EQ(text, "(UTC+01:00) CEST");
}

TEST_F(SysinfoConcurrency, AddressLookupsWhileTheAdaptersChange)
{
    const qvsim::NetworkAdapter first{"eth0", 6, 1, {0, 1, 2, 3, 4, 5}, {"192.0.2.1"}};
    const qvsim::NetworkAdapter second{"eth1", 6, 1, {0, 1, 2, 3, 4, 6}, {"2001:db8::2"}};
    // `second` is in every list the test sets, so a lookup has a usable address whichever list it
    // meets.
    qvsim::setNetworkAdapters({second});
    onManyThreads([&](int i) {
        for (int n = 0; n < 50; ++n) {
            // Thread 0 only swaps the lists, while the other seven look addresses up.
            if (i == 0) {
                qvsim::setNetworkAdapters(n % 2 == 0 ? std::vector{first, second}
                                                     : std::vector{second});
                continue;
            }
            std::string address;
            std::string mac;
            // Between the size query and the second call the list may have grown.
            const std::int32_t result = sysinfo::GetLocalNetworkAddress(&address, &mac);
            // 4096 plus system error 111, a buffer too small for the grown list. That round is
            // skipped rather than counted as a failure.
            if (result == 4096 + 111) continue;
            ASSERT_EQ(result, 0);
            // An address must come with the MAC of its own adapter; a mixed pair would mean that
            // the answer was put together from two lists.
            if (address == "192.0.2.1") {
                EXPECT_EQ(mac, "00:01:02:03:04:05");
            } else {
                EXPECT_EQ(address, "2001:db8::2");
                EXPECT_EQ(mac, "00:01:02:03:04:06");
            }
        }
    });
}

}  // namespace
