// getSystemProxy on a machine whose "winhttp" is missing, or incomplete, until it is repaired.
// Its own program: once loaded, the library stays loaded for the process.
#include <gtest/gtest.h>

#include <string>

#include "http/proxy.h"
#include "platform/sim/memory.h"
#include "platform/sim/proxy_settings.h"
#include "platform/winhttp.h"
#include "tests/support/simulated_machine.h"

namespace {

class SystemProxyWithoutWinHttpTest : public qvtest::SimulatedMachineTest {};

TEST_F(SystemProxyWithoutWinHttpTest, WithoutTheLibraryThereIsNoProxyAndTheTextsStay)
{
    qvsim::setWinHttpDefaultProxy({WINHTTP_ACCESS_TYPE_NAMED_PROXY, "proxy:3128", "local"});

    for (const char* missing : {"", "WinHttpGetDefaultProxyConfiguration",
                                "WinHttpGetIEProxyConfigForCurrentUser"}) {
        SCOPED_TRACE(missing);
        if (*missing == '\0')
            qvsim::setLibraryPresent("winhttp", false);
        else
            qvsim::setLibraryFunctionMissing("winhttp", missing);
        std::string proxy = "configured:1";
        std::string bypass = "configured";
        EXPECT_FALSE(nc::http::getSystemProxy(proxy, bypass));
        EXPECT_EQ(proxy, "configured:1");
        EXPECT_EQ(bypass, "configured");
    }

    // A failed load is not remembered: the complete library is found on the next call.
    qvsim::setLibraryPresent("winhttp", true);
    std::string proxy, bypass;
    EXPECT_TRUE(nc::http::getSystemProxy(proxy, bypass));
    EXPECT_EQ(proxy, "proxy:3128");
    EXPECT_EQ(bypass, "local");
    EXPECT_EQ(qvsim::liveGlobalMemoryBlocks(), 0u);
}

}  // namespace
