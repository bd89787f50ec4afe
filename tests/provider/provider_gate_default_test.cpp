// The usage-scenario gate and the filter of a provider with the installer's default
// configuration (smart cards off, redirects not followed, the native password change): the lines
// of a call, the state a refused call leaves, and the filter's refusals of arrays LogonUI never
// passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "com/provider_clsid.h"
#include "environment/environment.h"
#include "platform/kernel32.h"
#include "platform/sim/smartcard.h"
#include "runtime/log.h"
#include "tests/provider/provider_gate_fixture.h"

namespace {

using qvtest::LogLine;

// Each test makes its own provider, calls the gate or the filter, and compares the results, the
// provider's state and the captured log lines. The configuration goes in during SetUp because it
// is read once per process and has to be there before a provider first needs it.
class ProviderGateDefaults : public qvtest::ProviderGateTest {
protected:
    void SetUp() override
    {
        ProviderGateTest::SetUp();
        installConfiguration();
    }
};

TEST_F(ProviderGateDefaults, CallWritesItsDebuggerLineTraceAndLoadLine)
{
    kestrov::Provider* provider = create();
    // Drops what making the provider wrote, so the debugger line found below belongs to the call.
    qvsim::clearDebugOutput();
    HRESULT result = S_OK;
    const auto lines = qvtest::unindented(
        qvtest::logged([&] { result = provider->SetUsageScenario(CPUS_PLAP, 0); }));
    EXPECT_EQ(result, E_INVALIDARG);
    EXPECT_TRUE(wrote("  Provider::SetUsageScenario(ICredentialProvider)"));

    // The scope trace opens with the instance, the scenario and the flags.
    const auto opened = std::find_if(lines.begin(), lines.end(), [](const LogLine& line) {
        return line.text.starts_with("> kestrov::Provider::SetUsageScenario(instance=");
    });
    ASSERT_NE(opened, lines.end());
    EXPECT_EQ(opened->level, "DEBUG");
    EXPECT_TRUE(opened->text.ends_with(", cpus=5, dwFlags=0x0)")) << opened->text;
    // Then, in this order (with the session query's own trace between them):
    auto next = opened;
    // Each search resumes at the line found last, so a line that came too early is not found and
    // the order is checked, while other lines may stand in between.
    for (const LogLine& expected :
         {LogLine{"INFO", "Credential provider loaded: scenario=plap, local session, pid=" +
                              std::to_string(GetCurrentProcessId())},
          LogLine{"DEBUG", "Smart card authentication is disabled by configuration."},
          LogLine{"DEBUG", "Usage scenario 5 is not supported, SetUsageScenario returns "
                           "E_INVALIDARG"}}) {
        next = std::find(next, lines.end(), expected);
        ASSERT_NE(next, lines.end()) << expected;
    }
    EXPECT_EQ(provider->smartCardManager(), nullptr);
    EXPECT_EQ(qvsim::liveSmartCardObjects(), qvsim::SmartCardObjects{});
    provider->Release();
}

TEST_F(ProviderGateDefaults, RefusedCallLeavesTheAcceptedScenarioAndFlags)
{
    kestrov::Provider* provider = create();
    // Before any accepted call.
    EXPECT_EQ(provider->usageScenario(), CPUS_INVALID);
    EXPECT_EQ(provider->usageFlags(), 0u);
    // Refused before anything was accepted, so the scenario must still be the initial
    // CPUS_INVALID.
    EXPECT_EQ(provider->SetUsageScenario(CPUS_CHANGE_PASSWORD, 0x4), E_NOTIMPL);
    EXPECT_EQ(provider->usageScenario(), CPUS_INVALID);

    EXPECT_EQ(provider->SetUsageScenario(CPUS_UNLOCK_WORKSTATION, 0x2), S_OK);
    EXPECT_EQ(provider->usageScenario(), CPUS_UNLOCK_WORKSTATION);
    EXPECT_EQ(provider->usageFlags(), 0x2u);
    // Every pair differs from the accepted one in both scenario and flags, so storing either from
    // a refused call would show. 9 lies outside the enumeration.
    for (const auto& [cpus, flags] :
         {std::pair{CPUS_CHANGE_PASSWORD, 0x0u}, std::pair{CPUS_CREDUI, 0x100u},
          std::pair{CPUS_PLAP, 0x1u}, std::pair{static_cast<CREDENTIAL_PROVIDER_USAGE_SCENARIO>(9),
                                                0x8u}}) {
        // Only failure is asked for, since the refusals do not share one code: CPUS_PLAP gives
        // E_INVALIDARG, the password change E_NOTIMPL.
        EXPECT_TRUE(FAILED(provider->SetUsageScenario(cpus, flags))) << cpus;
        EXPECT_EQ(provider->usageScenario(), CPUS_UNLOCK_WORKSTATION) << cpus;
        EXPECT_EQ(provider->usageFlags(), 0x2u) << cpus;
    }
    provider->Release();
}

TEST_F(ProviderGateDefaults, RedirectsAreNotFollowedWhenTheConfigurationSaysNo)
{
    kestrov::Provider* provider = create();
    nc::Environment& environment = nc::getEnvironment();
    // Set to true by hand first, so that the false below must have been written by the call and is
    // not just a value left from the start.
    environment.followIdpRedirects = true;
    EXPECT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    EXPECT_FALSE(environment.followIdpRedirects);
    provider->Release();
}

TEST_F(ProviderGateDefaults, FilterRefusesNullArraysAndNamesUnregisteredProviders)
{
    kestrov::Provider* provider = create();
    ICredentialProviderFilter* filter = nullptr;
    ASSERT_EQ(provider->QueryInterface(IID_ICredentialProviderFilter,
                                       reinterpret_cast<void**>(&filter)),
              S_OK);
    // {0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9}, registered nowhere, and the provider itself.
    GUID providers[2] = {
        {0x0F1E2D3C, 0x4B5A, 0x4978, {0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF9}},
        kestrov::GetProviderClsid()};
    // 7 is neither TRUE nor FALSE, so an entry the filter wrote can be told from one it left
    // alone.
    BOOL allow[2] = {7, 7};

    qvsim::clearDebugOutput();
    EXPECT_EQ(filter->Filter(CPUS_LOGON, 0, nullptr, allow, 2), E_INVALIDARG);
    EXPECT_EQ(filter->Filter(CPUS_LOGON, 0, providers, nullptr, 2), E_INVALIDARG);
    EXPECT_EQ(allow[0], 7);
    EXPECT_EQ(allow[1], 7);
    // One line for each of the two refused calls: the debugger line is written even when the
    // arrays are refused.
    EXPECT_EQ(count(debugLines(), "  Provider::Filter(ICredentialProviderFilter)"), 2u);

    // The line that names a refused provider is an XTRCE line, so the level is raised for this
    // call and put back before the checks.
    const int level = nc::logging::exchangeLevel(nc::logging::XTRCE);
    HRESULT result = E_FAIL;
    const auto lines = qvtest::unindented(
        qvtest::logged([&] { result = filter->Filter(CPUS_LOGON, 0, providers, allow, 2); }));
    nc::logging::exchangeLevel(level);
    EXPECT_EQ(result, S_OK);
    // The unregistered provider is turned off and the provider's own entry stays on. The summary
    // below counts only the others, hence "0 of 1" for an array of two.
    EXPECT_EQ(allow[0], FALSE);
    EXPECT_EQ(allow[1], TRUE);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const LogLine& line) {
        return line.level == "DEBUG" &&
               line.text.starts_with("> kestrov::Provider::Filter(instance=0x");
    }));
    EXPECT_TRUE(has(lines, {"XTRCE", "Credential Provider Unknown name "
                                     "({0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9}) is not allowed."}));
    EXPECT_TRUE(has(lines, {"DEBUG", "Filter(scenario=logon, dwFlags=0x0): 0 of 1 other providers "
                                     "allowed: "}));
    // QueryInterface gave the filter a reference of its own, to be released besides the one from
    // create().
    filter->Release();
    provider->Release();
}

}  // namespace
