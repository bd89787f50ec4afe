/*
 * Checks the layout of a log line, the gate that lets lines through by level, and where the output
 * ends up. The fixture pins the process-wide level and the thread's own log state, so that the
 * expected texts can be spelled out byte for byte. The prefix tests hand a fixed time straight to
 * the formatter, while the writing tests set the simulated clock or look only at the parts that do
 * not depend on time. Tests that change the level, the time zone or the log path rely on the
 * fixture or on their own last lines to put it back.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <iomanip>
#include <string>

#include "platform/sim/machine.h"
#include "runtime/log.h"
#include "tests/support/stderr_capture.h"

namespace {

using namespace nc::logging;

// 2024-03-05 09:07:03 UTC, in 100-ns ticks since 1970.
constexpr std::int64_t kSecond = 1709629623LL * 10000000;

// Runs the prefix formatter alone, with no level gate and no output; thread number and depth still
// come from the calling thread's log state.
std::string prefix(int level, std::int64_t now)
{
    std::ostringstream os;
    linePrefix(os, level, now);
    return os.str();
}

// Level, thread number and depth outlive a single test, so they are set before each one and the
// first two are saved for restoring.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qvtest::setTimeZone("UTC");
        qvsim::reset();
        savedLevel_ = exchangeLevel(DEBUG);
        // The thread's first-line separators are someone else's subject.
        threadLogState().firstLine = false;
        savedNumber_ = threadLogState().threadNumber;
        // A known number keeps the thread column the same whichever thread number this process
        // handed out.
        threadLogState().threadNumber = 1;
        threadLogState().depth = 0;
    }
    void TearDown() override
    {
        exchangeLevel(savedLevel_);
        threadLogState().threadNumber = savedNumber_;
        threadLogState().depth = 0;
        qvsim::reset();
    }

private:
    int savedLevel_ = DEBUG;
    std::uint64_t savedNumber_ = 0;
};

TEST_F(LogTest, PrefixLayout)
{
    // 70000 ticks of 100 ns are 7 ms, hence ".007". The 29 bytes are 18 for the time, a space, 5
    // for the level, a space and 4 for the thread column.
    const std::string p = prefix(WARN, kSecond + 70000);
    EXPECT_EQ(p, "03-05 09:07:03.007 WARN  1   ");
    EXPECT_EQ(p.size(), 29u);
}

TEST_F(LogTest, PrefixLevelNames)
{
    const struct {
        int level;
        const char* column;
    } cases[] = {{OFF, "OFF  "},   {ERROR, "ERROR"}, {WARN, "WARN "}, {INFO, "INFO "},
                 {DEBUG, "DEBUG"}, {TRACE, "TRACE"}, {XTRCE, "XTRCE"}, {7, "???  "},
                 {100, "???  "},   {-1, "???  "}};
    // The level column starts at offset 19, after the 18-byte time and a space.
    for (const auto& c : cases)
        EXPECT_EQ(prefix(c.level, kSecond).substr(19, 5), c.column) << c.level;
}

TEST_F(LogTest, PrefixIndentationAndThreadNumber)
{
    const std::string base = "03-05 09:07:03.000 INFO  1   ";
    threadLogState().depth = 1;
    EXPECT_EQ(prefix(INFO, kSecond), base + "    ");
    threadLogState().depth = 10;
    EXPECT_EQ(prefix(INFO, kSecond), base + std::string(40, ' '));
    // Each depth step adds four spaces up to depth 10, which gives 40; anything deeper gets the
    // same "... " mark instead of more indentation.
    threadLogState().depth = 11;
    EXPECT_EQ(prefix(INFO, kSecond), base + std::string(40, ' ') + "... ");
    threadLogState().depth = 25;
    EXPECT_EQ(prefix(INFO, kSecond), base + std::string(40, ' ') + "... ");

    threadLogState().depth = 0;
    threadLogState().threadNumber = 42;
    // The number is padded to three columns and followed by a space, so 1000 widens the column
    // rather than being cut.
    EXPECT_EQ(prefix(INFO, kSecond).substr(24), " 42  ");
    threadLogState().threadNumber = 1000;
    EXPECT_EQ(prefix(INFO, kSecond).substr(24), " 1000 ");
}

TEST_F(LogTest, PrefixUsesLocalTime)
{
    // POSIX zone strings count westward, so "CET-1" is one hour ahead of UTC and 09:07 becomes
    // 10:07. The 9990000 ticks are 999 ms.
    qvtest::setTimeZone("CET-1");
    EXPECT_EQ(prefix(INFO, kSecond + 9990000).substr(0, 18), "03-05 10:07:03.999");
    qvtest::setTimeZone("UTC");
}

TEST_F(LogTest, WriteFormatsArgumentsAndEndsWithCrLf)
{
    qvsim::setSystemTime(kSecond + 70000);
    qvtest::StderrCapture capture;
    write(WARN, "text");
    // Stream manipulators work as arguments: the precision of 3 turns 3.14159 into 3.14 without
    // printing anything itself.
    info("n=", 42, " c=", 'x', " d=", 2.5, " p=", std::setprecision(3), 3.14159, " s=",
         std::string("str"));
    EXPECT_EQ(capture.text(),
              "03-05 09:07:03.007 WARN  1   text\r\n"
              "03-05 09:07:03.007 INFO  1   n=42 c=x d=2.5 p=3.14 s=str\r\n");
}

TEST_F(LogTest, LevelGate)
{
    qvtest::StderrCapture capture;
    // Writes one line at each level from ERROR to XTRCE and returns the digits of those that got
    // through, taken from the fifth character after the start of "line ".
    auto linesWritten = [&](int current) {
        capture.clear();
        exchangeLevel(current);
        for (int level = ERROR; level <= XTRCE; ++level) write(level, "line ", level);
        std::string text = capture.text();
        std::string levels;
        for (std::size_t at = text.find("line "); at != std::string::npos;
             at = text.find("line ", at + 1))
            levels += text[at + 5];
        return levels;
    };
    EXPECT_EQ(linesWritten(OFF), "");
    EXPECT_EQ(linesWritten(ERROR), "1");
    EXPECT_EQ(linesWritten(DEBUG), "1234");
    EXPECT_EQ(linesWritten(XTRCE), "123456");
    EXPECT_EQ(linesWritten(9), "123456");

    // A line of an unknown level passes when the current level is high enough.
    capture.clear();
    // The current level is still 9 from the last call above, so level 7 passes.
    write(7, "seven");
    EXPECT_NE(capture.text().find(" ???   1   seven\r\n"), std::string::npos);
}

TEST_F(LogTest, ExchangeLevelReturnsThePreviousLevel)
{
    EXPECT_EQ(exchangeLevel(TRACE), DEBUG);
    EXPECT_EQ(currentLevel(), TRACE);
    EXPECT_EQ(exchangeLevel(OFF), TRACE);
}

TEST_F(LogTest, ScopedLevelOnlyLowers)
{
    {
        ScopedLevel guard(ERROR, true);
        EXPECT_EQ(currentLevel(), ERROR);
        exchangeLevel(WARN);  // a change made meanwhile is overwritten by the restore
    }
    EXPECT_EQ(currentLevel(), DEBUG);
    {
        ScopedLevel guard(ERROR, false);
        EXPECT_EQ(currentLevel(), DEBUG);
    }
    // A level equal to the current one or above it leaves the guard inactive, even with the flag
    // set.
    for (int level : {DEBUG, XTRCE}) {
        {
            ScopedLevel guard(level, true);
            EXPECT_EQ(currentLevel(), DEBUG);
            exchangeLevel(INFO);
        }
        EXPECT_EQ(currentLevel(), INFO) << "an inactive guard restores nothing";
        // The next round expects to start from DEBUG again.
        exchangeLevel(DEBUG);
    }
}

TEST_F(LogTest, WithoutPathLinesGoToStandardError)
{
    EXPECT_EQ(setLogFilePath(""), "");
    qvtest::StderrCapture capture;
    // Five bytes go out unchanged; the lone LF gains no CR.
    writeRaw("a\r\nb\n", 5);
    EXPECT_EQ(capture.text(), "a\r\nb\n");
}

}  // namespace

namespace {

TEST_F(LogTest, FileWriteFailureFallsBackToStandardError)
{
    const std::string previous = setLogFilePath("/nonexistent-folder/qv/login.log");
    qvtest::StderrCapture capture;
    error("still written");
    // The path is put back before the check, so a failing check cannot leave later tests with the
    // bad path.
    setLogFilePath(previous);
    EXPECT_NE(capture.text().find("ERROR 1   still written\r\n"), std::string::npos);
}

}  // namespace
