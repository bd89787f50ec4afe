// The machine of the validator tests: the one of corp_server_machine.h (PC1 joined to CORP, the
// user CORP\alice, the test identity server on loopback) with its one network adapter at
// 192.0.2.7, and the server knowing alice's second factors (all under the factor id "7") and the
// secrets she types. The configuration is written for that server and the environment is built
// from it once per process, so every test runs in a process of its own (CTest) and installs its
// machine first.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "idp/authenticator.h"
#include "platform/sim/system_info.h"
#include "runtime/secure_buffer.h"
#include "tests/support/corp_server_machine.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/stderr_capture.h"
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

class ValidatorMachineTest : public CorpServerMachineTest {
protected:
    void SetUp() override
    {
        CorpServerMachineTest::SetUp();
        qvsim::NetworkAdapter adapter;
        adapter.addresses = {kMachineAddress};
        qvsim::setNetworkAdapters({adapter});

        alice_.factors = {R"({"id":"7","value":"+15551234567","capabilities":["sms","push"]})"};
        alice_.pin = kPin;
        alice_.yubikeyCodes = {kYubikeyCode};
        alice_.passcode = kPasscode;
        alice_.kba = {{"q1", "blue"}, {"q2", "rex"}};
    }

    // Starts the identity server with alice as set up in alice_, writes the configuration for it
    // with `keys` on top, builds the environment and lets the client find the server online.
    void install(const nlohmann::json& keys = nlohmann::json::object())
    {
        qvtestidp::ServerConfig config = serverConfig();
        config.users["alice"] = alice_;
        startServer(std::move(config), keys);
        buildEnvironment();
    }

    qvtestidp::UserConfig alice_;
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
