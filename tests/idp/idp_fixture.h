// What the tests of the identity-server client share: a simulated machine with a fixed network
// adapter, time zone and product text (the User-Agent reads them), a configuration for one or more
// servers, and a client over a scripted transport.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "idp/authenticator_impl.h"
#include "platform/sim/domain.h"
#include "platform/sim/system_info.h"
#include "runtime/sysinfo.h"
#include "storage/configuration.h"
#include "tests/idp/scripted_client.h"
#include "tests/support/simulated_machine.h"
#include "tests/support/stderr_capture.h"
#include "user_records/user/user.h"

namespace qvtest {

inline constexpr const char* kProductText = "Quorvane Velkora for Windows 26.00.02";
inline constexpr const char* kComputerName = "WKS-07";
inline constexpr const char* kAddress = "192.0.2.7";
inline constexpr const char* kMac = "00:1a:2b:3c:4d:5e";

inline nc::Configuration configurationFor(std::vector<nc::Configuration::Api> apis,
                                          const std::string& version = "v2")
{
    nc::Configuration configuration;
    configuration.apis = std::move(apis);
    configuration.version = version;
    return configuration;
}

class IdpTest : public SimulatedMachineTest {
protected:
    void SetUp() override
    {
        SimulatedMachineTest::SetUp();
        setTimeZone("UTC");
        qvsim::setComputerName(kComputerName);
        qvsim::NetworkAdapter adapter;
        adapter.physicalAddress = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
        adapter.addresses = {kAddress};
        qvsim::setNetworkAdapters({adapter});
        sysinfo::SetProductName(kProductText);
        user_.name = "alice";
    }
    void TearDown() override
    {
        sysinfo::SetProductName("");
        SimulatedMachineTest::TearDown();
    }

    // A client for these servers over the scripted transport.
    std::shared_ptr<nc::idp_detail::AuthenticatorImpl> makeClient(
        const nc::Configuration& configuration)
    {
        return std::make_shared<nc::idp_detail::AuthenticatorImpl>(configuration,
                                                                   transport_->factory());
    }
    std::shared_ptr<nc::idp_detail::AuthenticatorImpl> makeClient(
        const std::string& host = "https://idp.example.com/R", const std::string& version = "v2")
    {
        return makeClient(configurationFor({{"id1", "0a1B", host}}, version));
    }

    std::shared_ptr<ScriptedTransport> transport_ = std::make_shared<ScriptedTransport>();
    nc::User user_;
};

}  // namespace qvtest
