// Which client the factory makes and with which proxy texts: the configured ones, or the
// system's when no proxy is configured.
#include "http/client_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>
#include <vector>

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
        const auto& made = *client;
        EXPECT_EQ(typeid(made), typeid(nc::http::impl::HttpClientImpl));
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
    const auto& made = *client;
    EXPECT_NE(typeid(made), typeid(nc::http::impl::HttpClientImpl));
    EXPECT_NE(std::string(typeid(made).name()).find("LegacyClientImpl"), std::string::npos);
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

// A proxy password never reaches the log, at the most detailed level, whichever client takes the
// proxy and whether it is configured or the system's: neither the settled "proxy_server=" line
// nor the trace of the system's settings shows it, whatever characters it holds.
TEST_F(ClientFactoryTest, NoProxyPasswordReachesTheLogAtAnyLevel)
{
    nc::logging::exchangeLevel(nc::logging::XTRCE);
    struct Case {
        std::string proxy;
        std::string password;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"http://bob:se/cret@proxy:3128", "se/cret", "http://bob:***@proxy:3128"},
        {"http://bob:se#cret@proxy:3128", "se#cret", "http://bob:***@proxy:3128"},
        {"http://bob:se;cret@proxy:3128", "se;cret", "http://bob:***@proxy:3128"},
        {"http://bob:se?cret@proxy:3128", "se?cret", "http://bob:***@proxy:3128"},
        {"http://bob:p@ss@proxy:3128", "p@ss", "http://bob:***@proxy:3128"},
        {"bob:se cret@proxy:3128", "se cret", "bob:***@proxy:3128"},
        {"bob:se'cret@proxy:3128", "se'cret", "bob:***@proxy:3128"},
        {"bob:se\"cret@proxy:3128", "se\"cret", "bob:***@proxy:3128"},
    };
    for (const Case& c : cases) {
        for (const bool legacy : {false, true}) {
            for (const bool configured : {true, false}) {
                SCOPED_TRACE(c.proxy + (legacy ? " legacy" : " async") +
                             (configured ? " configured" : " system"));
                nc::Configuration configuration;
                configuration.legacy_http_communication = legacy;
                if (configured)
                    configuration.proxy_server = c.proxy;
                else
                    qvsim::setWinHttpDefaultProxy({3, c.proxy, std::nullopt});
                qvtest::StderrCapture capture;
                try {
                    nc::http::createClient(configuration);
                } catch (const nc::Exception&) {
                    // The asynchronous client cannot read these texts as URLs.
                }
                const std::string log = capture.text();
                EXPECT_NE(log.find("proxy_server=" + c.shown + " "), std::string::npos) << log;
                EXPECT_EQ(log.find(c.password), std::string::npos) << log;
                qvsim::setWinHttpDefaultProxy({});
            }
        }
    }
}

}  // namespace
