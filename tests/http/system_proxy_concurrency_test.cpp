// getSystemProxy from several threads at once, from the first load of "winhttp" on, while the
// machine's settings change.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "http/proxy.h"
#include "platform/sim/memory.h"
#include "platform/sim/proxy_settings.h"
#include "platform/winhttp.h"
#include "tests/support/simulated_machine.h"

namespace {

class SystemProxyConcurrencyTest : public qvtest::SimulatedMachineTest {};

TEST_F(SystemProxyConcurrencyTest, ThreadsReadOneOfTheSettingsAndReleaseEveryText)
{
    const nc::logging::ScopedLevel quiet(nc::logging::OFF, true);
    qvsim::setIEProxySettings({false, std::nullopt, "ie-proxy:80", "u.local"});

    std::vector<std::thread> readers;
    std::vector<int> unexpected(4, 0);
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([t, &unexpected] {
            for (int i = 0; i < 200; ++i) {
                std::string proxy, bypass;
                const bool found = nc::http::getSystemProxy(proxy, bypass);
                const bool machine = proxy == "machine-proxy:3128" && bypass == "m.local";
                const bool user = proxy == "ie-proxy:80" && bypass == "u.local";
                if (!found || !(machine || user)) ++unexpected[t];
            }
        });
    for (int i = 0; i < 200; ++i)
        qvsim::setWinHttpDefaultProxy(
            i % 2 == 0 ? qvsim::WinHttpDefaultProxy{WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                                    "machine-proxy:3128", "m.local"}
                       : qvsim::WinHttpDefaultProxy{});
    for (std::thread& reader : readers) reader.join();

    EXPECT_EQ(unexpected, std::vector<int>(4, 0));
    EXPECT_EQ(qvsim::liveGlobalMemoryBlocks(), 0u);
}

}  // namespace
