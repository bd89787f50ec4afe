// Shared set-up of the test identity server's tests: servers over TLS with the test PKI's
// certificate, and signing clients that match them. Every test starts and ends on a machine
// whose clocks are real.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/sim/machine.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tests/tools/idp_client.h"
#include "tools/testidp/test_identity_server.h"

namespace qvtest {

inline qvtestserver::TlsIdentity serverIdentity()
{
    return tlsIdentityOf();
}

// One API id "id1" with the secret "0a1B", realm path "/R".
inline qvtestidp::ServerConfig baseServerConfig()
{
    qvtestidp::ServerConfig config;
    config.urlPath = "/R";
    config.apiSecrets = {{"id1", "0a1B"}};
    return config;
}

// A client signing as the server's first API id (secret "0a1B") for its URL.
inline IdpClient clientFor(const qvtestidp::TestIdentityServer& server,
                           const std::string& urlPath = "/R", bool tls = true)
{
    IdpClient client;
    client.port = server.port();
    client.tls = tls;
    client.caFile = tls ? TestPki::shared().ca().certPath : std::string();
    client.urlPath = urlPath;
    client.realm = server.realm();
    return client;
}

class TestIdpTest : public testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override { qvsim::reset(); }

    // Starts the server of the test over TLS and a client for it.
    void start(qvtestidp::ServerConfig config)
    {
        const std::string urlPath = config.urlPath;
        server_ =
            std::make_unique<qvtestidp::TestIdentityServer>(std::move(config), serverIdentity());
        client_ = clientFor(*server_, urlPath);
    }

    // The last request the server recorded.
    qvtestidp::RequestRecord lastRecord() const
    {
        const auto records = server_->requests();
        if (records.empty()) throw std::runtime_error("no request recorded");
        return records.back();
    }

    std::unique_ptr<qvtestidp::TestIdentityServer> server_;
    IdpClient client_;
};

}  // namespace qvtest
