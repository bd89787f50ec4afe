// The server name (SNI) the asynchronous client puts into its ClientHello: a host name goes in,
// an address literal never does, and the certificate is still checked against the address.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <optional>
#include <string>
#include <vector>

#include "http/async_client.h"
#include "http/client_factory.h"
#include "http/exchange.h"
#include "http/tls_context.h"
#include "tests/http/server_name_recorder.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_pki.h"

namespace {

using nc::http::Request;
using nc::http::impl::Phase;
using qvtest::ServerNameRecorder;
using ServerNames = std::vector<std::optional<std::string>>;

const qvtest::TestPki& sniPki()
{
    return qvtest::TestPki::shared();
}

class ServerNameTest : public qvtest::SimulatedMachineTest {};

TEST_F(ServerNameTest, AHostNameIsSentAndAnIPv4AddressIsNot)
{
    struct Case {
        std::string host;
        std::optional<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"localhost", "localhost"},
        {"127.0.0.1", std::nullopt},
    };
    qvtest::StderrCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const ServerNameRecorder server(sniPki().server(), false);
        const auto client =
            nc::http::createClient("", "", false, std::nullopt, sniPki().ca().certPath);
        const std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/";
        // The certificate names both, so the check against either passes.
        EXPECT_EQ(client->SendRequest(Request("GET", nc::Url(url), 10)).status, 200);
        EXPECT_EQ(server.serverNames(), ServerNames{c.sent});
    }
}

// The URL parser reads no IPv6 literal, so the exchange is handed a target with the address.
TEST_F(ServerNameTest, AnIPv6AddressIsNotSentAndTheCertificateIsStillCheckedAgainstIt)
{
    const ServerNameRecorder server(sniPki().server(), true);
    nc::Url target("https://localhost:" + std::to_string(server.port()) + "/");
    target.host = "::1";
    boost::asio::io_context io;
    auto tls = nc::http::impl::makeTlsClientContext(false, std::nullopt, sniPki().ca().certPath);
    boost::system::error_code error;
    Phase phase = Phase::Init;
    qvtest::StderrCapture capture;
    nc::http::impl::startHttpQuery(
        io, tls, std::nullopt, false, target,
        nc::http::impl::buildBeastRequest(std::nullopt, Request("GET", target, 10)), 10000,
        [&](boost::system::error_code e, Phase p, nc::http::impl::BeastResponse) {
            error = e;
            phase = p;
        });
    io.run();

    EXPECT_EQ(server.serverNames(), ServerNames{std::nullopt});
    // The certificate names localhost and 127.0.0.1, not ::1.
    EXPECT_TRUE(error);
    EXPECT_EQ(phase, Phase::SslHandshake);
}

}  // namespace
