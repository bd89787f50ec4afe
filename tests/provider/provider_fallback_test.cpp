// A provider that cannot start, because the machine has no configuration database: LogonUI gets
// the fallback provider, and the event log says why. Each test starts in a process of its own
// (CTest), before the process environment was ever built.
#include "provider/provider.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "provider/class_factory.h"
#include "provider/module.h"
#include "runtime/exception.h"
#include "tests/provider/module_fixture.h"
#include "tests/support/fake_sinks.h"
#include "tests/support/sim_printers.h"

namespace {

constexpr const char* kFatalError =
    "Velkora for Windows encountered a fatal error. Typical reasons include the qvconfig database "
    "is inaccessible or was deleted.\n"
    "Check the qvconfig database location : C:\\ProgramData\\Quorvane.\n"
    "If missing, run the installer again to regenerate the database. If there, contact Quorvane "
    "Support to troubleshoot.";

// The event-log text of the failure that building the environment meets now.
std::string environmentFailure()
{
    try {
        nc::getEnvironment();
    } catch (const nc::Exception& e) {
        std::ostringstream text;
        text << "Exception caught: (" << e.getCode() << ") " << e.what();
        return text.str();
    }
    return "the environment was built";
}

class ProviderFallbackTest : public qvtest::ModuleTest {};

TEST_F(ProviderFallbackTest, CallerGetsTheCrashProviderAndTheEventLogTwoEntries)
{
    void* object = nullptr;
    ASSERT_EQ(kestrov::Provider::CreateInstance(IID_ICredentialProvider, &object), S_OK);
    auto* provider = static_cast<ICredentialProvider*>(object);

    // The crash provider: four fields of its own.
    DWORD fields = 0;
    EXPECT_EQ(provider->GetFieldDescriptorCount(&fields), S_OK);
    EXPECT_EQ(fields, 4u);

    // Two entries of type EVENTLOG_SUCCESS, category 0, id 0, without a user.
    const auto entry = [](const std::string& text) {
        qvsim::EventLogEntry expected;
        expected.source = "VelkoraForWindows";
        expected.strings = {text};
        return expected;
    };
    EXPECT_EQ(qvsim::eventLog(), (std::vector<qvsim::EventLogEntry>{
                                     entry(environmentFailure()), entry(kFatalError)}));
    EXPECT_EQ(qvsim::openEventSources(), 0u);
    EXPECT_EQ(provider->Release(), 0u);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ProviderFallbackTest, LogonUiShowsTheCrashTileAndEverythingIsGivenBack)
{
    IClassFactory* factory = nullptr;
    ASSERT_EQ(DllGetClassObject(kestrov::GetProviderClsid(), IID_IClassFactory,
                                reinterpret_cast<void**>(&factory)),
              S_OK);
    ICredentialProvider* provider = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ICredentialProvider,
                                      reinterpret_cast<void**>(&provider)),
              S_OK);
    factory->Release();

    qvtest::FakeProviderEvents events;
    EXPECT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    EXPECT_EQ(provider->Advise(&events, 1), S_OK);
    DWORD count = 0, defaultTile = 9;
    BOOL autoLogon = TRUE;
    ASSERT_EQ(provider->GetCredentialCount(&count, &defaultTile, &autoLogon), S_OK);
    EXPECT_EQ(count, 1u);
    ICredentialProviderCredential* tile = nullptr;
    ASSERT_EQ(provider->GetCredentialAt(0, &tile), S_OK);

    qvtest::RecordingTileEvents tileEvents;
    EXPECT_EQ(tile->Advise(&tileEvents), S_OK);
    EXPECT_EQ(tile->SetSelected(&autoLogon), S_OK);
    ASSERT_FALSE(tileEvents.calls.empty());
    EXPECT_EQ(tileEvents.calls.front().method, "SetFieldString");
    EXPECT_EQ(tile->UnAdvise(), S_OK);
    EXPECT_EQ(tile->Release(), 1u);
    EXPECT_EQ(provider->UnAdvise(), S_OK);
    EXPECT_EQ(provider->Release(), 0u);

    EXPECT_EQ(events.references(), 0);
    EXPECT_EQ(tileEvents.references(), 0);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

}  // namespace
