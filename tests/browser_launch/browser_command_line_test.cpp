// The browser host's command line and the checks that keep its meaning: what the address and the
// proxy may hold, the switches in their order, and the proxy's password kept out of the log.
#include "browser_launch/browser_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell32.h"
#include "platform/kernel32.h"
#include "runtime/text_conversion.h"
#include "tests/support/raised.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

namespace bl = kestrov::browser_launch;

constexpr int kInvalidUrl = 1325;
const std::u16string kProgram = u"/root dir/Program Files/Quorvane/cef/qvcef";

class BrowserCommandLine : public qvtest::SimulatedMachineTest {
protected:
    // The arguments the browser host would read from `line`, split by the Windows rules.
    static std::vector<std::string> split(const std::u16string& line)
    {
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
        std::vector<std::string> args;
        for (int i = 0; argv != nullptr && i < count; ++i) args.push_back(nc::wideToUtf8(argv[i]));
        LocalFree(argv);
        return args;
    }
};

TEST_F(BrowserCommandLine, AddressesThatWouldChangeTheLineAreRefused)
{
    for (const std::string text : {"https://idp.test/a b", "https://idp.test/\"x", "https://idp.test/reset\\",
                                   "https://idp.test\\", "", "   "}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(qvtest::raised<nc::InvalidUrl>([&] { bl::pageAddress(text); }).getCode(), kInvalidUrl);
    }
    // Blanks around the address are dropped; a backslash inside it stays as it is.
    EXPECT_EQ(bl::pageAddress("  https://idp.test/reset ").full, "https://idp.test/reset");
    EXPECT_EQ(bl::pageAddress("https://idp.test/a\\b?q=1").full, "https://idp.test/a\\b?q=1");
}

TEST_F(BrowserCommandLine, ProxiesWithAControlCharacterAreRefused)
{
    EXPECT_FALSE(bl::proxyServer("").has_value());
    EXPECT_EQ(bl::proxyServer(" http://proxy.test:3128 ")->full, "http://proxy.test:3128");
    for (const std::string text : {"http://proxy.test:3128\t--ignore-certificate-errors",
                                   "http://proxy.test:3128/\n", "http://pro\x01xy.test:3128",
                                   "http://proxy.test:3128/\x7f", "no url at all"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(qvtest::raised<nc::InvalidUrl>([&] { bl::proxyServer(text); }).getCode(), kInvalidUrl);
    }
}

TEST_F(BrowserCommandLine, PartsFollowInTheirOrderAndSplitBackIntoTheirArguments)
{
    const std::string programUtf8 = nc::wideToUtf8(kProgram);
    const nc::Url address("https://idp.test/a\\b?x=1&y=%20#top");
    const struct {
        const char* proxy;
        bool ignoreCertificateErrors;
        std::u16string tail;
        std::vector<std::string> extraArgs;
    } cases[] = {
        {"", false, u"", {}},
        {"http://proxy.test:3128", false, u" --proxy-server=http://proxy.test:3128",
         {"--proxy-server=http://proxy.test:3128"}},
        {"", true, u" --ignore-certificate-errors", {"--ignore-certificate-errors"}},
        {"http://u:p@proxy.test:3128", true,
         u" --proxy-server=http://u:p@proxy.test:3128 --ignore-certificate-errors",
         {"--proxy-server=http://u:p@proxy.test:3128", "--ignore-certificate-errors"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy + std::string(c.ignoreCertificateErrors ? " ignore" : ""));
        const std::u16string line =
            bl::browserCommandLine(kProgram, address, bl::proxyServer(c.proxy), c.ignoreCertificateErrors);
        EXPECT_EQ(line, u"\"" + kProgram + u"\" --url=\"https://idp.test/a\\b?x=1&y=%20#top\"" + c.tail);
        std::vector<std::string> expected{programUtf8, "--url=https://idp.test/a\\b?x=1&y=%20#top"};
        expected.insert(expected.end(), c.extraArgs.begin(), c.extraArgs.end());
        EXPECT_EQ(split(line), expected);
    }
}

TEST_F(BrowserCommandLine, SwitchesAreLoggedAndTheProxyPasswordIsNot)
{
    const nc::Url address("https://idp.test/reset");
    qvtest::StderrCapture log;
    const std::u16string line = bl::browserCommandLine(
        kProgram, address, bl::proxyServer("http://user:s3cr3tPa55@proxy.test:3128"), true);
    EXPECT_NE(line.find(u"--proxy-server=http://user:s3cr3tPa55@proxy.test:3128"), std::u16string::npos);
    const std::string text = log.text();
    EXPECT_EQ(qvtest::logLineLevel(text, "Running cef with proxy server=http://user:***@proxy.test:3128"),
              "DEBUG")
        << text;
    EXPECT_EQ(qvtest::logLineLevel(text, "Running cef with ignore certificate errrors"), "DEBUG") << text;
    EXPECT_EQ(text.find("s3cr3tPa55"), std::string::npos) << text;

    log.clear();
    bl::browserCommandLine(kProgram, address, std::nullopt, false);
    EXPECT_EQ(log.text().find("Running cef"), std::string::npos) << log.text();
}

}  // namespace
