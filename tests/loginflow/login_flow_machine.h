// What the login-flow policy tests share: the computer PC1 joined to CORP (corp.example.com) with
// the domain user alice (CORP\alice, alice@corp.example.com) and the local account admin, a
// configuration written through qvconf's library before the process environment is first built,
// the log at TRACE on the standard error stream, and a view of the preferences and data-store
// files from another connection (which can hold their write locks).
//
// The environment is built once per process, so every test runs in a process of its own (CTest)
// and installs its configuration before the first call that reads it.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/domain/domain.h"
#include "environment/environment.h"
#include "platform/sim/accounts.h"
#include "platform/sim/domain.h"
#include "platform/sim/domain_accounts.h"
#include "runtime/log.h"
#include "storage/master_key.h"
#include "tests/storage/configuration_test_support.h"
#include "tests/storage/raw_connection.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"
#include "tools/qvconf/qvconf.h"
#include "user_records/user/user.h"

namespace qvtest::loginflow {

inline constexpr const char* kComputer = "PC1";
inline constexpr const char* kFlat = "CORP";
inline constexpr const char* kDns = "corp.example.com";
inline constexpr const char* kAliceUpn = "alice@corp.example.com";
inline constexpr const char* kAliceSid = "S-1-5-21-1004336348-1177238915-682003330-1201";
inline constexpr const char* kAliceDn = "CN=alice,OU=Team,OU=Sales,DC=corp,DC=example,DC=com";

// The document every test starts from: one unreachable identity server, access level 0.
inline nlohmann::json baseDocument()
{
    nlohmann::json document = qvtest::minimalDocument();
    document["apis"][0]["host"] = "https://127.0.0.1:1/r";
    return document;
}

class LoginFlowMachineTest : public SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        nc::logging::exchangeLevel(nc::logging::TRACE);
        qvsim::setComputerName(kComputer);
        qvsim::joinDomain(kFlat, kDns);
        adminSid_ = qvsim::addLocalAccount({"admin", "Adm1n-Passw0rd"});
        qvsim::addDomainAccount({kFlat, "alice", kAliceUpn, kAliceSid, kAliceDn});
    }

    // Writes `document` as the configuration and builds the environment from it.
    static nc::Environment& install(const nlohmann::json& document)
    {
        qvconf::writeConfiguration(document.dump(), std::nullopt);
        StderrCapture quiet;
        return nc::getEnvironment();
    }

    // The users as the logon makes them.
    static std::shared_ptr<nc::User> domainUser(const std::string& name, const std::string& sid,
                                                const std::string& upn = "")
    {
        auto user = std::make_shared<nc::User>();
        user->name = name;
        user->upn = upn;
        user->sid = sid;
        user->domain = nc::domain::Domain(kFlat, kDns);
        return user;
    }
    static std::shared_ptr<nc::User> alice() { return domainUser("alice", kAliceSid, kAliceUpn); }
    std::shared_ptr<nc::User> admin() const
    {
        auto user = std::make_shared<nc::User>();
        user->name = "admin";
        user->sid = adminSid_;
        user->domain = nc::domain::Domain(".", kComputer);
        return user;
    }

    // Another program's connection to the preferences (".qvpref") or data-store (".qvdata") file.
    std::unique_ptr<RawConnection> rawFile(const std::string& name) const
    {
        std::filesystem::create_directories(appFolder());
        return std::make_unique<RawConnection>(appFile(name), keyedSetup(nc::getMasterKey()));
    }

    std::string adminSid_;
};

// Whether `lines` hold the line, whatever traced scope indented it.
inline bool hasLine(const std::vector<LogLine>& lines, const LogLine& line)
{
    const std::vector<LogLine> plain = unindented(lines);
    return std::find(plain.begin(), plain.end(), line) != plain.end();
}

// The unindented lines of `lines` at `level`.
inline std::vector<std::string> linesAt(const std::vector<LogLine>& lines, const std::string& level)
{
    std::vector<std::string> texts;
    for (const LogLine& line : unindented(lines))
        if (line.level == level) texts.push_back(line.text);
    return texts;
}

}  // namespace qvtest::loginflow
