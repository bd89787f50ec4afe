// Which client the factory makes and with which proxy texts: the configured ones, or the
// system's when no proxy is configured.
#include "http/client_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

#include "http/async_client.h"
#include "platform/sim/memory.h"
#include "platform/sim/proxy_settings.h"
#include "runtime/log.h"
#include "storage/configuration.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"

namespace {

class ClientFactoryTest : public qvtest::SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        nc::logging::exchangeLevel(nc::logging::TRACE);
    }

    // The proxy texts the factory settled on, from its trace line.
    std::string settledProxyLine(const nc::Configuration& configuration)
    {
        qvtest::StderrCapture capture;
        const auto client = nc::http::createClient(configuration);
        EXPECT_EQ(typeid(*client), typeid(nc::http::impl::HttpClientImpl));
        for (const auto& line : qvtest::unindented(qvtest::logLines(capture.text())))
            if (line.text.rfind("proxy_server=", 0) == 0) return line.text;
        return "(no line)";
    }
};

TEST_F(ClientFactoryTest, WithoutAConfiguredProxyTheSystemSettingsReplaceTheBypassList)
{
    nc::Configuration configuration;
    configuration.proxy_bypass = "x";
    qvsim::setWinHttpDefaultProxy({3, "http://u:secret@sys-proxy:8080", "*.local;10.*"});
    EXPECT_EQ(settledProxyLine(configuration),
              "proxy_server=http://u:***@sys-proxy:8080 proxy_bypass=*.local;10.*");

    qvsim::setWinHttpDefaultProxy({3, "sys-proxy:8080", std::nullopt});
    EXPECT_EQ(settledProxyLine(configuration), "proxy_server=sys-proxy:8080 proxy_bypass=");

    qvsim::setWinHttpDefaultProxy({});
    EXPECT_EQ(settledProxyLine(configuration), "proxy_server= proxy_bypass=");
    EXPECT_GT(qvsim::winHttpProxyQueries(), 0u);
    EXPECT_EQ(qvsim::liveGlobalMemoryBlocks(), 0u);
}

TEST_F(ClientFactoryTest, AConfiguredProxyIsUsedAsWrittenWithoutAskingTheSystem)
{
    nc::Configuration configuration;
    configuration.proxy_server = "http://proxy:3128";
    configuration.proxy_bypass = "Intranet;*.Corp";
    qvsim::setWinHttpDefaultProxy({3, "sys-proxy:8080", "*.local"});
    EXPECT_EQ(settledProxyLine(configuration),
              "proxy_server=http://proxy:3128 proxy_bypass=Intranet;*.Corp");
    EXPECT_EQ(qvsim::winHttpProxyQueries(), 0u);
}

TEST_F(ClientFactoryTest, TheLegacySwitchGivesTheWinInetClientWhateverTheTlsSettings)
{
    nc::Configuration configuration;
    configuration.legacy_http_communication = true;
    configuration.ssl_certificate_path = "/does/not/exist";
    configuration.ssl_security_level = 5;
    qvtest::StderrCapture capture;
    const auto client = nc::http::createClient(configuration);
    EXPECT_NE(typeid(*client), typeid(nc::http::impl::HttpClientImpl));
    EXPECT_NE(std::string(typeid(*client).name()).find("LegacyClientImpl"), std::string::npos);
}

TEST_F(ClientFactoryTest, ProxyTextsTheClientCannotUseFailTheConstruction)
{
    nc::Configuration configuration;
    qvtest::StderrCapture capture;
    configuration.proxy_server = "http://proxy:8080/path";
    EXPECT_THROW(nc::http::createClient(configuration), nc::InvalidArgument);
    configuration.proxy_server = "h'x";
    EXPECT_THROW(nc::http::createClient(configuration), nc::InvalidUrl);
    // The same from the system's settings.
    configuration.proxy_server.clear();
    qvsim::setWinHttpDefaultProxy({3, "h'x", std::nullopt});
    EXPECT_THROW(nc::http::createClient(configuration), nc::InvalidUrl);
}

}  // namespace
