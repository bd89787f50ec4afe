// Starting the grace period and its final time stamp in the preferences of a real encrypted file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "grace_period/final_time_stamp_cache.h"
#include "grace_period/grace_period.h"
#include "platform/sim/machine.h"
#include "platform/sim/registry.h"
#include "runtime/exceptions.h"
#include "storage/preferences.h"
#include "tests/support/raised.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

namespace gp = nc::grace_period;

constexpr const char* kKey = "grace_period_final_time_stamp";
// 2026-03-02 09:55:42.1234567 UTC in 100-ns units since 1970 (minute 29540755).
constexpr std::int64_t kNow = 17724453421234567LL;
// A minute is 60 s of 10,000,000 ticks of 100 ns each. Dividing kNow by this gives minute 29540755
// and drops the 42 s that have passed since it began.
constexpr std::int64_t kTicksPerMinute = 600000000;

// The final time stamp lives in two places: the preferences on disk and a cache in process memory,
// where 0 means that nothing has been read yet. The cache outlives a single test, so it is cleared
// on both sides of each one; otherwise a test could be answered from the value of the one before.
class GracePeriod : public qvtest::SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        gp::detail::finalTimeStampCache.store(0);  // a new process
        qvsim::setSystemTime(kNow);
    }
    void TearDown() override
    {
        gp::detail::finalTimeStampCache.store(0);
        SimulatedMachineTest::TearDown();
    }

    std::string stored() { return nc::Preferences().get<std::string>(kKey); }
    // Writes to the preferences without touching the cache, as a second process would. A test that
    // wants the new text to be read must also set the cache to 0.
    void store(const std::string& text) { nc::Preferences().set<std::string>(kKey, text); }
    // Whether the line was logged at DEBUG.
    bool logged(const std::string& log, const std::string& line)
    {
        return qvtest::logLineLevel(log, line) == "DEBUG";
    }
};

TEST_F(GracePeriod, NoDaysNeedNoStartAndTouchNoDatabase)
{
    // Without this value the preferences cannot be opened. That failure would also make the answer
    // false, so the result alone proves little; the missing folder and the log free of exceptions
    // show that 0 days returns before the preferences are reached.
    qvsim::deleteRegistryValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
    qvtest::StderrCapture log;
    EXPECT_FALSE(gp::needToStartGracePeriod(0));
    EXPECT_FALSE(std::filesystem::exists(appFolder()));
    EXPECT_EQ(log.text().find("Exception"), std::string::npos) << log.text();
}

TEST_F(GracePeriod, NeedsAStartOnlyWhileNoTimeStampWasEverStored)
{
    EXPECT_TRUE(gp::needToStartGracePeriod(7));
    EXPECT_TRUE(gp::needToStartGracePeriod(-1));  // any number but 0 asks
    gp::startGracePeriod(7);
    EXPECT_FALSE(gp::needToStartGracePeriod(7));
    // The answer depends on whether the key exists, not on its value: a finished period must not
    // be started again.
    store("-1");  // finished
    EXPECT_FALSE(gp::needToStartGracePeriod(7));
    EXPECT_FALSE(nc::Preferences("someone").exists(kKey));  // machine-wide, not per user
}

TEST_F(GracePeriod, FailingPreferencesNeedNoStart)
{
    const struct {
        const char* name;
        void (*machine)();
    } cases[] = {
        {"no master key",
         [] { qvsim::deleteRegistryValue("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid"); }},
        {"file of another machine",
         [] {
             // Creates the file under the present MachineGuid, so that the change on the next line
             // leaves a file whose key no longer matches.
             nc::Preferences();
             qvsim::setRegistryString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                                      "11111111-2222-3333-4444-555555555555");
         }},
        {"no program-data folder", [] { qvsim::reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh machine. The root has to be set after the reset, which
        // drops it; the last case relies on exactly that to be left without a folder.
        qvsim::reset();
        qvsim::setMachineRoot(root_.path());
        std::filesystem::remove_all(appFolder());
        c.machine();
        EXPECT_FALSE(gp::needToStartGracePeriod(7));
    }
}

TEST_F(GracePeriod, StartStoresTheEndInWholeMinutesAsDecimalText)
{
    for (const std::int32_t days : {7, 1, 0, -3, 2000000}) {
        SCOPED_TRACE(days);
        gp::detail::finalTimeStampCache.store(0);
        gp::startGracePeriod(days);
        // For 7 days this is 29540755 + 10080 = 29550835. The sum is made in 64 bits because the
        // ticks of even one day exceed 32. With 2000000 days the minute is 2909540755, above the
        // 32-bit maximum of 2147483647, and narrows to -1385426541.
        const std::int64_t end = (kNow + std::int64_t{days} * 1440 * kTicksPerMinute) / kTicksPerMinute;
        EXPECT_EQ(stored(), std::to_string(static_cast<std::int32_t>(end)));
        EXPECT_EQ(gp::finalTimeStamp(), static_cast<std::int32_t>(end));
    }
    // Far enough ahead the minutes no longer fit 32 bits and come out narrowed.
    EXPECT_LT(std::stoll(stored()), 0);
}

TEST_F(GracePeriod, StoringLogsTheTimeLeft)
{
    const std::int32_t nowMinute = static_cast<std::int32_t>(kNow / kTicksPerMinute);
    // The time left is split into days, hours and minutes: 1563 = 1440 + 2 * 60 + 3. An end
    // already past shows zeros, not negative numbers, and -1 is logged without any time left.
    const struct {
        std::int32_t value;
        std::string line;
    } cases[] = {
        {nowMinute + 10080, "Store grace_period_final_time_stamp=" + std::to_string(nowMinute + 10080) +
                                " (7 days 0 hs 0 mins)"},
        {nowMinute + 1563, "Store grace_period_final_time_stamp=" + std::to_string(nowMinute + 1563) +
                               " (1 days 2 hs 3 mins)"},
        {nowMinute - 5, "Store grace_period_final_time_stamp=" + std::to_string(nowMinute - 5) +
                            " (0 days 0 hs 0 mins)"},
        {-1, "Store grace_period_final_time_stamp=-1"},
    };
    for (const auto& c : cases) {
        qvtest::StderrCapture log;
        gp::storeFinalTimeStamp(c.value);
        EXPECT_TRUE(logged(log.text(), c.line)) << log.text();
        EXPECT_EQ(stored(), std::to_string(c.value));
        EXPECT_EQ(gp::finalTimeStamp(), c.value);  // kept as the process's copy
    }
}

TEST_F(GracePeriod, FinalTimeStampIsReadOnceAndKept)
{
    // With nothing stored the read raises, and the cache stays 0, so the next call goes to the
    // preferences again and finds the text stored below.
    EXPECT_EQ(qvtest::raised<nc::KeyValueDBException>([] { gp::finalTimeStamp(); }).getCode(), 1135);
    store("29540790");
    qvtest::StderrCapture log;
    EXPECT_EQ(gp::finalTimeStamp(), 29540790);
    EXPECT_TRUE(logged(log.text(), "grace_period_final_time_stamp=29540790 (0 days 0 hs 35 mins)"))
        << log.text();
    store("29540999");  // another process writes
    EXPECT_EQ(gp::finalTimeStamp(), 29540790);
    gp::detail::finalTimeStampCache.store(0);
    EXPECT_EQ(gp::finalTimeStamp(), 29540999);
}

TEST_F(GracePeriod, StoredTextIsReadAsStollReadsIt)
{
    // Leading blanks and a sign are accepted and reading stops at the first character that is no
    // digit, so trailing text is ignored.
    const struct {
        const char* text;
        std::int32_t value;
    } readable[] = {
        {"  123xyz", 123}, {"-1", -1}, {"+42", 42}, {"4294967297", 1},  // 2^32 + 1, narrowed
    };
    for (const auto& r : readable) {
        gp::detail::finalTimeStampCache.store(0);
        store(r.text);
        EXPECT_EQ(gp::finalTimeStamp(), r.value) << r.text;
    }
    // The first two hold no number and the third is beyond 64 bits. Both kinds of failure end in
    // the same exception, which quotes the stored text.
    for (const char* text : {"abc", "", "99999999999999999999"}) {
        gp::detail::finalTimeStampCache.store(0);
        store(text);
        const auto e = qvtest::raised<gp::GracePeriodException>([] { gp::finalTimeStamp(); });
        EXPECT_EQ(e.getCode(), 1137);
        EXPECT_EQ(std::string(e.what()), std::string("Unexpected timestamp from db '") + text + "'");
    }
}

TEST_F(GracePeriod, StartPassesFailuresOfThePreferences)
{
    // The file is made under one MachineGuid and opened under another. Unlike
    // needToStartGracePeriod, which answers false here, the start lets the exception out.
    nc::Preferences();
    qvsim::setRegistryString("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid",
                             "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(qvtest::raised<nc::PreferencesException>([] { gp::startGracePeriod(7); }).getCode(), 1250);
    // A store that failed must not leave its value in the cache, or this process would go on with
    // an end that was never written.
    EXPECT_EQ(gp::detail::finalTimeStampCache.load(), 0);
}

}  // namespace
