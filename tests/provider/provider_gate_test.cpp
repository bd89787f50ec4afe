// The usage-scenario gate of a provider with smart cards enabled, redirects followed, the built-in
// password change and the credential dialog enabled: the smart-card manager it makes and keeps
// without starting it, and the follow-redirects flag per scenario.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devices/smartcard/smart_card_manager.h"
#include "environment/environment.h"
#include "platform/sim/smartcard.h"
#include "tests/provider/provider_gate_fixture.h"

namespace {

using qvtest::LogLine;

class ProviderGateEnabled : public qvtest::ProviderGateTest {
protected:
    void SetUp() override
    {
        ProviderGateTest::SetUp();
        installConfigurationWith(
            R"(, "smartcard_authentication_enabled": true, "follow_idp_redirect": true,)"
            R"( "adaptive_enabled": true, "change_password_mode": "built_in",)"
            R"( "enabled_on_uac": true)");
    }
};

TEST_F(ProviderGateEnabled, ManagerIsMadeForEveryScenarioKeptAndNeverStarted)
{
    kestrov::Provider* provider = create();
    HRESULT result = S_OK;
    const auto lines = qvtest::unindented(
        qvtest::logged([&] { result = provider->SetUsageScenario(CPUS_PLAP, 0); }));
    EXPECT_EQ(result, E_INVALIDARG);
    std::shared_ptr<nc::smartcard::SmartCardManager> manager = provider->smartCardManager();
    ASSERT_NE(manager, nullptr);
    EXPECT_FALSE(has(lines, {"DEBUG", "Smart card authentication is disabled by configuration."}));

    EXPECT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    EXPECT_EQ(provider->smartCardManager(), manager);
    // Never started: no context was opened, no wait is under way.
    EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
    EXPECT_EQ(qvsim::smartCardWaitsUnderWay(), 0u);

    // The provider's end gives its share back.
    const std::weak_ptr<nc::smartcard::SmartCardManager> watched = manager;
    provider->Release();
    EXPECT_FALSE(watched.expired());  // the test's share
    manager.reset();
    EXPECT_TRUE(watched.expired());
}

TEST_F(ProviderGateEnabled, EachProviderHasAManagerOfItsOwn)
{
    kestrov::Provider* first = create();
    kestrov::Provider* second = create();
    EXPECT_EQ(first->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    EXPECT_EQ(second->SetUsageScenario(CPUS_UNLOCK_WORKSTATION, 0), S_OK);
    ASSERT_NE(first->smartCardManager(), nullptr);
    EXPECT_NE(first->smartCardManager(), second->smartCardManager());
    first->Release();
    second->Release();
}

// The flag follows the last accepted scenario; a refused one leaves it.
TEST_F(ProviderGateEnabled, RedirectsAreFollowedAtLogonAndUnlockOnly)
{
    kestrov::Provider* provider = create();
    nc::Environment& environment = nc::getEnvironment();
    const LogLine notOnCredUi{"DEBUG", "Follow idp redirects features will not be enabled on "
                                       "CREDUI or Change Password scenarios"};
    const struct {
        CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus;
        DWORD flags;
        HRESULT result;
        bool follow;
        bool notFollowedLine;
    } steps[] = {
        {CPUS_LOGON, 0, S_OK, true, false},
        {CPUS_CHANGE_PASSWORD, 0, S_OK, false, true},
        {CPUS_UNLOCK_WORKSTATION, 0, S_OK, true, false},
        {CPUS_CREDUI, 0, E_NOTIMPL, true, false},  // without the handled flags
        {CPUS_PLAP, 0, E_INVALIDARG, true, false},
        {CPUS_CREDUI, 0x100, S_OK, false, true},
        {CPUS_CREDUI, 0, E_NOTIMPL, false, false},
        {CPUS_UNLOCK_WORKSTATION, 0, S_OK, true, false},
    };
    int index = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(index++);
        HRESULT result = E_FAIL;
        const auto lines = qvtest::unindented(
            qvtest::logged([&] { result = provider->SetUsageScenario(step.cpus, step.flags); }));
        EXPECT_EQ(result, step.result);
        EXPECT_EQ(environment.followIdpRedirects.load(), step.follow);
        EXPECT_EQ(has(lines, notOnCredUi), step.notFollowedLine);
    }
    provider->Release();
}

}  // namespace
