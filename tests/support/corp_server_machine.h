// The machine the tests against the test identity server start from: the computer PC1 joined to
// CORP (corp.example.com) with the product's name set, the user CORP\alice (UPN
// alice@corp.example.com), and a test identity server over TLS on loopback with the test PKI's CA
// and a configuration written for it.
//
// The process environment is built once per process, so every test runs in a process of its own
// (CTest) and starts its server, which writes the configuration, before it builds the environment.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "directory/domain/domain.h"
#include "environment/environment.h"
#include "platform/sim/domain.h"
#include "platform/sim/machine.h"
#include "runtime/sysinfo.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tools/qvconf/qvconf.h"
#include "tools/testidp/test_identity_server.h"
#include "user_records/user/user.h"

namespace qvtest {

class CorpServerMachineTest : public SimulatedMachineTest {
public:
    static constexpr const char* kAliceSid = "S-1-5-21-1004336348-1177238915-682003330-1201";

protected:
    static constexpr const char* kProduct = "Quorvane Velkora for Windows 26.00.02";

    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        qvsim::setComputerName("PC1");
        qvsim::joinDomain("CORP", "corp.example.com");
        sysinfo::SetProductName(kProduct);
    }
    void TearDown() override
    {
        server_.reset();
        sysinfo::SetProductName("");
        SimulatedMachineTest::TearDown();
    }

    // A server that accepts the requests of the API the configuration names; no users yet.
    static qvtestidp::ServerConfig serverConfig()
    {
        qvtestidp::ServerConfig config;
        config.apiSecrets = {{kApiId, kApiSecret}};
        return config;
    }

    // Starts the server with `config` and writes the configuration for it: the minimal document
    // with the server as its one API and the test CA, `keys` on top.
    void startServer(qvtestidp::ServerConfig config,
                     const nlohmann::json& keys = nlohmann::json::object())
    {
        server_ = std::make_unique<qvtestidp::TestIdentityServer>(std::move(config),
                                                                  tlsIdentityOf());
        nlohmann::json document = minimalDocument();
        document["apis"] = nlohmann::json::array(
            {{{"id", kApiId}, {"secret", kApiSecret}, {"host", server_->baseUrl()}}});
        document["ssl_certificate_path"] = TestPki::shared().ca().certPath;
        document.update(keys);
        qvconf::writeConfiguration(document.dump(), std::nullopt);
    }

    // Builds the process environment from the configuration written; what it logs on the way is
    // kept off the test's output.
    static void buildEnvironment()
    {
        const StderrCapture quiet;
        nc::getEnvironment();
    }

    // CORP\alice as the module knows her: name, UPN, SID and domain.
    static std::shared_ptr<nc::User> makeAlice()
    {
        auto user = std::make_shared<nc::User>();
        user->name = "alice";
        user->upn = "alice@corp.example.com";
        user->sid = kAliceSid;
        user->domain = nc::domain::Domain("CORP", "corp.example.com");
        return user;
    }

    // The requests the server took for `endpoint`, in order.
    std::vector<qvtestidp::RequestRecord> requestsTo(qvtestidp::Endpoint endpoint) const
    {
        std::vector<qvtestidp::RequestRecord> found;
        for (const auto& record : server_->requests())
            if (record.endpoint == endpoint) found.push_back(record);
        return found;
    }

    // The requests that reached the API (the online probe left out).
    std::size_t apiRequests() const
    {
        std::size_t count = 0;
        for (const auto& record : server_->requests())
            if (record.endpoint != qvtestidp::Endpoint::Probe) ++count;
        return count;
    }

    static nlohmann::json bodyOf(const qvtestidp::RequestRecord& record)
    {
        return nlohmann::json::parse(record.request.body);
    }

    std::unique_ptr<qvtestidp::TestIdentityServer> server_;

private:
    static constexpr const char* kApiId = "id1";
    static constexpr const char* kApiSecret = "0a1B";
};

}  // namespace qvtest
