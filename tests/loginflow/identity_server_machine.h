// The machine the login-flow tests against the identity server share: the computer PC1 joined to
// CORP (corp.example.com), its clocks held, a test identity server over TLS on loopback with the
// test PKI's CA, and a configuration pointing at it. The user is alice: CORP\alice, UPN
// alice@corp.example.com.
//
// The process environment is built once per process, so every test runs in a process of its own
// (CTest) and installs its configuration before the first call builds the environment.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/domain/domain.h"
#include "identity/capability/capability.h"
#include "identity/user/user.h"
#include "platform/sim/domain.h"
#include "platform/sim/machine.h"
#include "runtime/exception.h"
#include "runtime/sysinfo.h"
#include "storage/capabilities_table.h"
#include "storage/data_store.h"
#include "storage/oath_table.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tools/qvconf/qvconf.h"
#include "tools/testidp/identity_service.h"
#include "tools/testidp/test_identity_server.h"
#include "validators/oath/oath_settings.h"

namespace qvtest {

// 2025-01-05 07:03:09 UTC in 100-ns units since 1970.
inline constexpr std::int64_t kLoginFlowNow = 17360605890000000LL;
inline constexpr const char* kAliceSid = "S-1-5-21-1004336348-1177238915-682003330-1201";

class IdentityServerMachineTest : public SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        qvsim::setSystemTime(kLoginFlowNow);
        qvsim::setComputerName("PC1");
        qvsim::joinDomain("CORP", "corp.example.com");
        sysinfo::SetProductName(kProduct);
        alice_ = std::make_shared<nc::User>();
        alice_->name = "alice";
        alice_->upn = "alice@corp.example.com";
        alice_->sid = kAliceSid;
        alice_->domain = nc::domain::Domain("CORP", "corp.example.com");
    }
    void TearDown() override
    {
        server_.reset();
        sysinfo::SetProductName("");
        SimulatedMachineTest::TearDown();
    }

    // Starts the server with alice (and whoever else `config` holds) and installs a configuration
    // for it: API version "v2" and `keys` on top.
    void start(qvtestidp::UserConfig alice, const nlohmann::json& keys = nlohmann::json::object())
    {
        qvtestidp::ServerConfig config;
        config.urlPath = "/R";
        config.apiSecrets = {{"id1", "0a1B"}};
        config.userAgentProduct = kProduct;
        config.users["alice"] = std::move(alice);
        startWith(std::move(config), keys);
    }
    void startWith(qvtestidp::ServerConfig config,
                   const nlohmann::json& keys = nlohmann::json::object())
    {
        server_ = std::make_unique<qvtestidp::TestIdentityServer>(std::move(config),
                                                                  tlsIdentityOf());
        nlohmann::json document = minimalDocument();
        document["version"] = "v2";
        document["apis"] = nlohmann::json::array(
            {{{"id", "id1"}, {"secret", "0a1B"}, {"host", server_->baseUrl()}}});
        document["ssl_certificate_path"] = TestPki::shared().ca().certPath;
        document.update(keys);
        qvconf::writeConfiguration(document.dump(), std::nullopt);
    }

    // The server's probe answers 500: the client counts as offline.
    void probeFails()
    {
        qvtestserver::Answer failure;
        failure.status = 500;
        server_->setEndpointAnswer(qvtestidp::Endpoint::Probe, failure);
    }

    // The requests the server took for `endpoint`.
    std::vector<qvtestidp::RequestRecord> requestsTo(qvtestidp::Endpoint endpoint) const
    {
        std::vector<qvtestidp::RequestRecord> result;
        for (const auto& record : server_->requests())
            if (record.endpoint == endpoint) result.push_back(record);
        return result;
    }

    // ---- The data store -----------------------------------------------------------------------
    static void storeCapabilities(const std::string& username,
                                  const std::vector<nc::Capability>& capabilities)
    {
        nc::DataStore store;
        nc::CapabilitiesTable(store, username).SetCapabilitiesList(capabilities);
    }
    static void storeSeed(const std::string& capabilityId, const std::string& tokenType,
                          std::int64_t intervalCounter)
    {
        nc::DataStore store;
        nc::OATHTable(store, capabilityId)
            .SetOATHSettings({kSeed, intervalCounter, 0, 6, capabilityId, tokenType});
    }
    // "id:type" of each stored capability of the user, in stored order.
    static std::vector<std::string> storedCapabilities(const std::string& username)
    {
        nc::DataStore store;
        return summary(nc::CapabilitiesTable(store, username).GetCapabilitiesList(""));
    }
    // The cached seed of a capability, if any.
    static std::optional<nc::OATHSettings> cachedSeed(const std::string& capabilityId)
    {
        nc::DataStore store;
        try {
            return nc::OATHTable(store, capabilityId).GetOATHSettings();
        } catch (const nc::Exception&) {
            return std::nullopt;
        }
    }

    static std::vector<std::string> summary(const std::vector<nc::Capability>& capabilities)
    {
        std::vector<std::string> result;
        for (const auto& capability : capabilities)
            result.push_back(capability.id + ":" + capability.type);
        return result;
    }

    static bool hasLine(const std::vector<LogLine>& lines, const std::string& level,
                        const std::string& text)
    {
        return std::find(lines.begin(), lines.end(), LogLine{level, text}) != lines.end();
    }

    static constexpr const char* kProduct = "Quorvane Velkora for Windows 26.00.02";
    // The RFC 4226 secret in Base32.
    static constexpr const char* kSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

    std::unique_ptr<qvtestidp::TestIdentityServer> server_;
    std::shared_ptr<nc::User> alice_;
};

// Factor objects of the server's list.
inline std::string factor(const std::string& id, const std::string& type,
                          const std::string& value, const std::string& tokenType = "",
                          std::int64_t counter = 0)
{
    nlohmann::json object{{"id", id}, {"type", type}, {"value", value}};
    if (!tokenType.empty()) object["tokentype"] = tokenType;
    if (counter != 0) object["counter"] = counter;
    return object.dump();
}

inline nc::Capability storedMethod(const std::string& id, const std::string& type,
                                   const std::string& name, const std::string& tokenType = "")
{
    return nc::Capability(id, name, type, tokenType, 0);
}

}  // namespace qvtest
