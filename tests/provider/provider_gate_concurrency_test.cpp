// SetUsageScenario called again and again on one thread (LogonUI's) while other threads read the
// scenario, the flags and the smart-card manager, as the provider's own threads do. Under
// ThreadSanitizer a race fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "devices/smartcard/smart_card_manager.h"
#include "environment/environment.h"
#include "tests/provider/provider_gate_fixture.h"

namespace {

// The test's thread drives the gate for this many rounds while two readers poll the same provider
// until done is set. They are joined before the provider is released, so neither can touch it
// after its end.
constexpr int kRounds = 300;

class ProviderGateConcurrency : public qvtest::ProviderGateTest {};

TEST_F(ProviderGateConcurrency, ScenarioFlagsAndManagerAreReadWhileTheGateRuns)
{
    installConfigurationWith(
        R"(, "smartcard_authentication_enabled": true, "follow_idp_redirect": true,)"
        R"( "adaptive_enabled": true, "change_password_mode": "built_in")");
    kestrov::Provider* provider = create();
    std::atomic<bool> done{false};
    std::atomic<int> seenWithoutManager{0};

    const auto reader = [&] {
        while (!done) {
            const CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario = provider->usageScenario();
            const DWORD flags = provider->usageFlags();
            // CPUS_INVALID is seen before the first accepted call. CPUS_PLAP and CPUS_CREDUI are
            // missing because the gate refuses them here and must not store them.
            EXPECT_TRUE(scenario == CPUS_INVALID || scenario == CPUS_LOGON ||
                        scenario == CPUS_UNLOCK_WORKSTATION || scenario == CPUS_CHANGE_PASSWORD)
                << scenario;
            EXPECT_LE(flags, 3u);
            if (std::shared_ptr<nc::smartcard::SmartCardManager> manager =
                    provider->smartCardManager()) {
                manager.reset();  // a share dropped on this thread
            } else {
                // Possible until the first call has made the manager, so it is counted and not
                // failed.
                ++seenWithoutManager;
            }
            static_cast<void>(nc::getEnvironment().followIdpRedirects.load());
        }
    };
    std::thread first(reader), second(reader);
    const CREDENTIAL_PROVIDER_USAGE_SCENARIO scenarios[] = {
        CPUS_LOGON, CPUS_UNLOCK_WORKSTATION, CPUS_CHANGE_PASSWORD, CPUS_PLAP, CPUS_CREDUI};
    for (int round = 0; round < kRounds; ++round) {
        // 5 and 4 share no factor, so 300 rounds give each of the 20 pairs of scenario and flags
        // 15 times.
        const CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus = scenarios[round % 5];
        provider->SetUsageScenario(cpus, static_cast<DWORD>(round % 4));
    }
    done = true;
    first.join();
    second.join();
    EXPECT_NE(provider->smartCardManager(), nullptr);
    EXPECT_EQ(provider->Release(), 0u);
}

}  // namespace
