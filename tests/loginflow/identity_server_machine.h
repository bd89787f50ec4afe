// The machine the login-flow tests against the identity server share: the one of
// corp_server_machine.h (PC1 joined to CORP, CORP\alice, the test identity server on loopback)
// with its clocks held, the server at the path "/R" checking the product's User-Agent, API version
// "v2" in the configuration, and alice as the module's user in alice_.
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
#include <utility>
#include <vector>

#include "oath/oath_settings.h"
#include "platform/sim/machine.h"
#include "runtime/exception.h"
#include "storage/capabilities_table.h"
#include "storage/data_store.h"
#include "storage/oath_table.h"
#include "tests/support/corp_server_machine.h"
#include "tests/support/stderr_capture.h"
#include "tools/testidp/identity_service.h"
#include "tools/testidp/test_identity_server.h"
#include "user_records/capability/capability.h"
#include "user_records/user/user.h"

namespace qvtest {

// 2025-01-05 07:03:09 UTC in 100-ns units since 1970.
inline constexpr std::int64_t kLoginFlowNow = 17360605890000000LL;

class IdentityServerMachineTest : public CorpServerMachineTest {
protected:
    void SetUp() override
    {
        CorpServerMachineTest::SetUp();
        qvsim::setSystemTime(kLoginFlowNow);
        alice_ = makeAlice();
    }

    // A server at the path "/R" that checks the product's User-Agent; no users yet.
    static qvtestidp::ServerConfig serverConfig()
    {
        qvtestidp::ServerConfig config = CorpServerMachineTest::serverConfig();
        config.urlPath = "/R";
        config.userAgentProduct = kProduct;
        return config;
    }

    // Starts the server with alice (and whoever else `config` holds) and installs a configuration
    // for it: API version "v2" and `keys` on top.
    void start(qvtestidp::UserConfig alice, const nlohmann::json& keys = nlohmann::json::object())
    {
        qvtestidp::ServerConfig config = serverConfig();
        config.users["alice"] = std::move(alice);
        startWith(std::move(config), keys);
    }
    void startWith(qvtestidp::ServerConfig config,
                   const nlohmann::json& keys = nlohmann::json::object())
    {
        nlohmann::json versioned = {{"version", "v2"}};
        versioned.update(keys);
        startServer(std::move(config), versioned);
    }

    // The server's probe answers 500: the client counts as offline.
    void probeFails()
    {
        qvtestserver::Answer failure;
        failure.status = 500;
        server_->setEndpointAnswer(qvtestidp::Endpoint::Probe, failure);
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

    // The RFC 4226 secret in Base32.
    static constexpr const char* kSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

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
