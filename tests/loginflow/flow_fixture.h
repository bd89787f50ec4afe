// The machine of the login-flow tests: the one of corp_server_machine.h (PC1 joined to CORP, the
// test identity server on loopback and the configuration written for it) with CORP\alice in the
// domain's accounts and known to the server. The environment is built once per process,
// so every test runs in a process of its own (CTest) and installs its configuration first.
//
// Checks outlive an early decision, so the fixture waits for the login flow's background work to
// end before it takes the machine down, and holds answers of the server behind gates that the
// test opens.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "loginflow/flow/background_work.h"
#include "loginflow/flow/login_flow_resolver.h"
#include "platform/sim/domain_accounts.h"
#include "runtime/module_thread.h"
#include "tests/support/corp_server_machine.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/stderr_capture.h"
#include "tools/testidp/test_identity_server.h"

namespace qvtest::flow {

// A resolution with the identity server reachable and every other option off.
inline const nc::LoginFlow::ResolveOptions kOnline = [] {
    nc::LoginFlow::ResolveOptions options;
    options.online = true;
    return options;
}();

inline constexpr const char* kAliceSid = CorpServerMachineTest::kAliceSid;
inline constexpr const char* kAliceDn = "CN=alice,OU=Team,OU=Sales,DC=corp,DC=example,DC=com";

// Factor objects of the identity server's list.
inline std::string smsFactor(const std::string& id, const std::string& number = "5551234567")
{
    return R"({"id":")" + id + R"(","value":")" + number + R"(","capabilities":["sms"]})";
}
inline std::string oathFactor(const std::string& id)
{
    return R"({"id":")" + id + R"(","value":"Authenticator","capabilities":["oath"]})";
}

// The adaptive answer suggesting `action` ("password", "2ndfactor", "stop", "redirect", ...).
inline std::string adaptiveAnswer(const std::string& action,
                                  const std::string& redirectUrl = std::string())
{
    return R"({"status":"Continue","message":"","suggested_action":")" + action +
           R"(","realm_workflow":"usernamepassword","redirect_url":")" + redirectUrl + R"("})";
}

// Holds answers of the server until the test opens it.
class Gate {
public:
    void open()
    {
        {
            std::lock_guard guard(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait()
    {
        std::unique_lock guard(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(guard, [this] { return open_; });
    }
    // Whether `count` answers wait behind the gate by now (bounded by MUST_HAPPEN_WITHIN).
    bool holds(int count)
    {
        return eventually([&] {
            std::lock_guard guard(mutex_);
            return waiting_ >= count;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int waiting_ = 0;
};

// An answer script that waits at `gate`, then answers as the server would.
inline qvtestidp::AnswerScript heldBy(const std::shared_ptr<Gate>& gate)
{
    return [gate](const qvtestidp::Exchange& exchange) {
        gate->wait();
        return exchange.normalAnswer();
    };
}

class LoginFlowTest : public CorpServerMachineTest {
protected:
    void SetUp() override
    {
        CorpServerMachineTest::SetUp();
        qvsim::addDomainAccount({"CORP", "alice", "alice@corp.example.com", kAliceSid, kAliceDn});
        alice_.factors = {smsFactor("s1"), smsFactor("s2", "5559876543")};
    }

    void TearDown() override
    {
        for (const auto& gate : gates_) gate->open();
        EXPECT_TRUE(eventually([] { return nc::LoginFlow::runningBackgroundWork() == 0; }))
            << "a check or resolution is still running";
        EXPECT_TRUE(eventually([] { return nc::moduleReferenceCounter().load() == 0; }))
            << "a thread of the module is still running";
        CorpServerMachineTest::TearDown();
    }

    // A gate the fixture opens at the latest when the test ends.
    std::shared_ptr<Gate> gate()
    {
        gates_.push_back(std::make_shared<Gate>());
        return gates_.back();
    }

    // Starts the identity server with alice as set up in alice_ (and otherUsers_), writes the
    // configuration for it with `keys` on top, and builds the environment.
    void install(const nlohmann::json& keys = nlohmann::json::object())
    {
        qvtestidp::ServerConfig config = serverConfig();
        config.users = otherUsers_;
        config.users["alice"] = alice_;
        startServer(std::move(config), keys);
        buildEnvironment();
    }

    // How many requests the server took for `endpoint`.
    std::size_t requestsTo(qvtestidp::Endpoint endpoint) const
    {
        return CorpServerMachineTest::requestsTo(endpoint).size();
    }

    qvtestidp::UserConfig alice_;
    std::map<std::string, qvtestidp::UserConfig> otherUsers_;  // known to the server besides alice

private:
    std::vector<std::shared_ptr<Gate>> gates_;
};

// The texts of `lines` at `level`.
inline std::vector<std::string> textsAt(const std::vector<LogLine>& lines, const std::string& level)
{
    std::vector<std::string> texts;
    for (const auto& line : lines)
        if (line.level == level) texts.push_back(line.text);
    return texts;
}

inline bool contains(const std::vector<LogLine>& lines, const LogLine& wanted)
{
    for (const auto& line : lines)
        if (line == wanted) return true;
    return false;
}

}  // namespace qvtest::flow
