// The system's proxy as getSystemProxy reads it through the "winhttp" stand-in: which source
// wins, what is logged, and that every text handed out is released.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/proxy.h"
#include "platform/sim/machine.h"
#include "platform/sim/memory.h"
#include "platform/sim/proxy_settings.h"
#include "platform/winhttp.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

using qvsim::IEProxySettings;
using qvsim::WinHttpDefaultProxy;

class SystemProxyTest : public qvtest::SimulatedMachineTest {
protected:
    void TearDown() override
    {
        EXPECT_EQ(qvsim::liveGlobalMemoryBlocks(), 0u);
        SimulatedMachineTest::TearDown();
    }
};

struct SourcesCase {
    const char* name;
    WinHttpDefaultProxy machine;
    IEProxySettings user;
    bool found;
    std::string proxy;
    std::string bypass;
};

TEST_F(SystemProxyTest, TheMachineSettingsWinOverTheUserSettings)
{
    const IEProxySettings userProxy{false, std::nullopt, "ie-proxy:80", "ie.local"};
    const std::vector<SourcesCase> cases = {
        {"named machine proxy",
         {WINHTTP_ACCESS_TYPE_NAMED_PROXY, "machine-proxy:3128", "*.corp"},
         userProxy, true, "machine-proxy:3128", "*.corp"},
        {"default access type with a proxy",
         {WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, "machine-proxy:3128", std::nullopt},
         userProxy, true, "machine-proxy:3128", ""},
        {"no machine proxy", {WINHTTP_ACCESS_TYPE_NO_PROXY, "ignored:1", "ignored"}, userProxy,
         true, "ie-proxy:80", "ie.local"},
        {"automatic machine proxy", {WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, "ignored:1", "ignored"},
         userProxy, true, "ie-proxy:80", "ie.local"},
        {"named machine proxy with an empty text",
         {WINHTTP_ACCESS_TYPE_NAMED_PROXY, "", std::nullopt}, userProxy, true, "ie-proxy:80",
         "ie.local"},
        {"user settings with automatic detection and a script only",
         {}, {true, "http://wpad/wpad.dat", std::nullopt, std::nullopt}, false, "", ""},
        {"user settings with an empty proxy", {}, {false, std::nullopt, "", "x"}, false, "", "x"},
        {"nothing anywhere", {}, {}, false, "", ""},
        {"a per-protocol list is taken as it is",
         {WINHTTP_ACCESS_TYPE_NAMED_PROXY, "http=p:80;https=p:443", "<local>"}, {}, true,
         "http=p:80;https=p:443", "<local>"},
    };
    for (const SourcesCase& c : cases) {
        SCOPED_TRACE(c.name);
        qvsim::setWinHttpDefaultProxy(c.machine);
        qvsim::setIEProxySettings(c.user);
        std::string proxy = "old proxy";
        std::string bypass = "old bypass";
        EXPECT_EQ(nc::http::getSystemProxy(proxy, bypass), c.found);
        EXPECT_EQ(proxy, c.proxy);
        EXPECT_EQ(bypass, c.bypass);
        EXPECT_EQ(qvsim::liveGlobalMemoryBlocks(), 0u);
    }
}

TEST_F(SystemProxyTest, AFailingCallCountsAsNoSetting)
{
    qvsim::setWinHttpDefaultProxy({WINHTTP_ACCESS_TYPE_NAMED_PROXY, "machine-proxy:3128", "m"});
    qvsim::setIEProxySettings({false, std::nullopt, "ie-proxy:80", "u"});

    qvsim::injectFailure("WinHttpGetDefaultProxyConfiguration", 12180);
    std::string proxy, bypass;
    EXPECT_TRUE(nc::http::getSystemProxy(proxy, bypass));
    EXPECT_EQ(proxy, "ie-proxy:80");
    EXPECT_EQ(bypass, "u");

    qvsim::injectFailure("WinHttpGetDefaultProxyConfiguration", 12180);
    qvsim::injectFailure("WinHttpGetIEProxyConfigForCurrentUser", 12180);
    EXPECT_FALSE(nc::http::getSystemProxy(proxy, bypass));
    EXPECT_EQ(proxy, "");
    EXPECT_EQ(bypass, "");
}

TEST_F(SystemProxyTest, TracesWhatItFoundWithoutThePassword)
{
    qvsim::setWinHttpDefaultProxy({WINHTTP_ACCESS_TYPE_NAMED_PROXY, "", "m.local"});
    qvsim::setIEProxySettings({false, std::nullopt, "http://user:Pa55@ie-proxy:80", "u.local"});
    const int previous = nc::logging::exchangeLevel(nc::logging::TRACE);
    std::string proxy, bypass;
    const auto lines = qvtest::logged([&] { EXPECT_TRUE(nc::http::getSystemProxy(proxy, bypass)); });
    nc::logging::exchangeLevel(previous);

    EXPECT_EQ(proxy, "http://user:Pa55@ie-proxy:80");  // what is used stays as it is
    const std::vector<qvtest::LogLine> expected = {
        {"TRACE", "WinHttp.proxy_bypass=m.local"},
        {"TRACE", "IE.proxy_server=http://user:***@ie-proxy:80"},
        {"TRACE", "IE.proxy_bypass=u.local"},
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
