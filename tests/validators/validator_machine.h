// The machine of the validator tests: the computer PC1 joined to CORP, its one network adapter at
// 192.0.2.7, the user CORP\alice, and a test identity server on loopback that knows alice's
// second factors (all under the factor id "7") and the secrets she types. The configuration is
// written for that server and the environment is built from it once per process, so every test
// runs in a process of its own (CTest) and installs its machine first.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "identity/user/user.h"
#include "platform/sim/domain.h"
#include "platform/sim/machine.h"
#include "platform/sim/system_info.h"
#include "runtime/secure_buffer.h"
#include "runtime/sysinfo.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/stderr_capture.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_pki_identity.h"
#include "tools/qvconf/qvconf.h"
#include "tools/testidp/test_identity_server.h"

namespace qvtest::validators {

inline constexpr const char* kFactorId = "7";
inline constexpr const char* kPin = "2468";
inline constexpr const char* kYubikeyCode = "cccccbhkevrtnjtu";
inline constexpr const char* kPasscode = "135790";
inline constexpr const char* kMachineAddress = "192.0.2.7";

inline nc::SecureBuffer secure(const std::string& text)
{
    return nc::SecureBuffer(text.data(), text.size());
}

// A JSON answer of the server with this status code and body.
inline qvtestserver::Answer jsonAnswer(int status, const std::string& body)
{
    qvtestserver::Answer answer;
    answer.status = status;
    answer.headers.emplace_back("Content-Type", "application/json");
    answer.body = body;
    return answer;
}

class ValidatorMachineTest : public SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        qvsim::setComputerName("PC1");
        qvsim::joinDomain("CORP", "corp.example.com");
        qvsim::NetworkAdapter adapter;
        adapter.addresses = {kMachineAddress};
        qvsim::setNetworkAdapters({adapter});
        sysinfo::SetProductName("Quorvane Velkora for Windows 26.00.02");

        alice_.factors = {R"({"id":"7","value":"+15551234567","capabilities":["sms","push"]})"};
        alice_.pin = kPin;
        alice_.yubikeyCodes = {kYubikeyCode};
        alice_.passcode = kPasscode;
        alice_.kba = {{"q1", "blue"}, {"q2", "rex"}};
    }

    void TearDown() override
    {
        server_.reset();
        sysinfo::SetProductName("");
        SimulatedMachineTest::TearDown();
    }

    // Starts the identity server with alice as set up in alice_, writes the configuration for it
    // with `keys` on top, builds the environment and lets the client find the server online.
    void install(const nlohmann::json& keys = nlohmann::json::object())
    {
        qvtestidp::ServerConfig config;
        config.apiSecrets = {{"id1", "0a1B"}};
        config.users["alice"] = alice_;
        server_ = std::make_unique<qvtestidp::TestIdentityServer>(config, tlsIdentityOf());
        nlohmann::json document = minimalDocument();
        document["apis"] = nlohmann::json::array(
            {{{"id", "id1"}, {"secret", "0a1B"}, {"host", server_->baseUrl()}}});
        document["ssl_certificate_path"] = TestPki::shared().ca().certPath;
        document.update(keys);
        qvconf::writeConfiguration(document.dump(), std::nullopt);
        const StderrCapture quiet;
        nc::getEnvironment();
    }

    // CORP\alice as the tile hands her to a validator.
    static std::shared_ptr<nc::User> makeAlice()
    {
        auto user = std::make_shared<nc::User>();
        user->name = "alice";
        user->upn = "alice@corp.example.com";
        user->sid = "S-1-5-21-1004336348-1177238915-682003330-1201";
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

    qvtestidp::UserConfig alice_;
    std::unique_ptr<qvtestidp::TestIdentityServer> server_;
};

// The log lines written while `body` ran, without the indentation of traced scopes.
template <typename F>
std::vector<LogLine> loggedLines(F&& body)
{
    return unindented(logged(std::forward<F>(body)));
}

inline bool hasLine(const std::vector<LogLine>& lines, const std::string& level,
                    const std::string& text)
{
    for (const auto& line : lines)
        if (line.level == level && line.text == text) return true;
    return false;
}

}  // namespace qvtest::validators
