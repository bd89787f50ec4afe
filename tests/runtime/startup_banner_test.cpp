// The banner that opens the log of a process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sim/domain.h"
#include "platform/sim/machine.h"
#include "platform/sim/system_info.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/startup_banner.h"
#include "runtime/sysinfo.h"
#include "tests/runtime/sysinfo_fixture.h"
#include "tests/support/expect_throws.h"

namespace {

using namespace nc::logging;
using qvtest::LogLine;
using qvtest::logged;
using qvtest::SysinfoTest;

// The same 69 asterisks open and close the banner.
const std::string kFrame(69, '*');

class StartupBannerTest : public SysinfoTest {
protected:
    void SetUp() override
    {
        SysinfoTest::SetUp();
        // The banner's version text is computed once per process: every test here leaves the
        // machine's version as a new machine has it.
        qvsim::setComputerName("ws-0815");
        // The uptime is set in milliseconds and shown in whole seconds: 3,723,999 becomes 3723,
        // cut off and not rounded up to 3724.
        qvsim::setUptime(3'723'999);
        qvsim::setSystemLocale("de-CH");
        // POSIX zone texts count the offset westwards, so "-5:30" means five and a half hours
        // ahead of UTC and appears in the banner as +05:30.
        qvtest::setTimeZone("IST-5:30");
    }
};

std::vector<LogLine> infoLines(const std::vector<std::string>& texts)
{
    std::vector<LogLine> lines;
    for (const std::string& text : texts) lines.push_back({"INFO", text});
    return lines;
}

// Compares the complete list, so order and count matter too. The computer name set as ws-0815 is
// expected in capitals.
TEST_F(StartupBannerTest, EightInfoLinesDescribeTheMachine)
{
    exchangeLevel(INFO);
    const std::vector<LogLine> lines = logged([] { writeStartupBanner(); });
    EXPECT_EQ(lines, infoLines({
                         kFrame,
                         "***  LocalComputerName: 'WS-0815'",
                         "***  OSVersion: 'Windows 10 Pro x64 10.0.19045'",
                         "***  Uptime: '3723'",
                         "***  LocalLanguageName: 'de-CH'",
                         "***  TimeZone: '(UTC+05:30) IST'",
                         "***  ProductName: ''",  // nobody recorded a product text
                         kFrame,
                     }));
}

TEST_F(StartupBannerTest, TheProductTextOnceRecorded)
{
    sysinfo::SetProductName("Quorvane Velkora for Windows 26.00.02");
    const std::vector<std::string> texts = textsAt(logged([] { writeStartupBanner(); }), "INFO");
    // The recorded text outlasts the test, so it is cleared before the assertion below, which
    // would leave the function on failure.
    sysinfo::SetProductName("");
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts[6], "***  ProductName: 'Quorvane Velkora for Windows 26.00.02'");
}

TEST_F(StartupBannerTest, AFailingComputerNameEndsTheBannerAfterItsFirstLine)
{
    // The name is the first value after the frame line, so the frame is already in the log when
    // the exception leaves the banner.
    qvsim::injectFailure("GetComputerNameA", ERROR_ACCESS_DENIED);
    const std::vector<LogLine> lines = logged([] {
        qvtest::expectThrows<nc::Exception>(
            [] { writeStartupBanner(); },
            "sysinfo::GetLocalComputerName: Error calling GetComputerNameA", 4101);
    });
    EXPECT_EQ(textsAt(lines, "INFO"), std::vector<std::string>{kFrame});
}

// With the level at WARN nothing is written, yet the failing name still throws: the values are
// computed before the level matters. The failure applies to one call, so the second banner runs
// through, just as silently.
TEST_F(StartupBannerTest, TheValuesAreComputedWhenInfoLinesAreNotWritten)
{
    exchangeLevel(WARN);
    qvsim::injectFailure("GetComputerNameA", ERROR_ACCESS_DENIED);
    const std::vector<LogLine> lines = logged([] {
        EXPECT_THROW(writeStartupBanner(), nc::Exception);
        writeStartupBanner();
    });
    EXPECT_EQ(lines, std::vector<LogLine>{});
}

}  // namespace
