// LogonUI's threads meeting in one provider: sinks, user arrays, interface names and tiles are
// replaced while other threads read them. Under ThreadSanitizer a race fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "com/module_references.h"
#include "devices/smartcard/reader_events.h"
#include "platform/ole32.h"
#include "platform/sim/diagnostics.h"
#include "platform/sim/smartcard.h"
#include "provider/crash_provider.h"
#include "provider/provider.h"
#include "tests/provider/module_fixture.h"
#include "tests/support/fake_sinks.h"
#include "tests/support/steady_clock_driver.h"
#include "tests/support/stderr_capture.h"
#include "tools/qvconf/qvconf.h"

namespace {

constexpr int kRounds = 200;

class ProviderConcurrencyTest : public qvtest::ModuleTest {
protected:
    // Runs each body on its own thread, `kRounds` times, all at once.
    template <typename... Bodies>
    static void together(Bodies... bodies)
    {
        std::vector<std::thread> threads;
        (threads.emplace_back([bodies] {
            for (int round = 0; round < kRounds; ++round) bodies();
        }),
         ...);
        for (std::thread& thread : threads) thread.join();
    }
};

TEST_F(ProviderConcurrencyTest, SinkUserArrayAndFacesChangeFromSeveralThreads)
{
    installConfiguration();
    ICredentialProvider* provider = nullptr;
    ASSERT_EQ(kestrov::Provider::CreateInstance(IID_ICredentialProvider,
                                                reinterpret_cast<void**>(&provider)),
              S_OK);
    ICredentialProviderSetUserArray* setter = nullptr;
    ASSERT_EQ(provider->QueryInterface(IID_ICredentialProviderSetUserArray,
                                       reinterpret_cast<void**>(&setter)),
              S_OK);
    qvtest::FakeProviderEvents first, second;
    qvtest::FakeUserArray users, otherUsers;

    together([&] { provider->Advise(&first, 1); },
             [&] {
                 provider->Advise(&second, 2);
                 provider->UnAdvise();
             },
             [&] {
                 setter->SetUserArray(&users);
                 setter->SetUserArray(&otherUsers);
             },
             [&] {
                 void* filter = nullptr;
                 if (SUCCEEDED(provider->QueryInterface(IID_ICredentialProviderFilter, &filter)))
                     static_cast<ICredentialProviderFilter*>(filter)->Release();
             });
    setter->Release();
    EXPECT_EQ(provider->Release(), 0u);
    EXPECT_EQ(first.references() + second.references(), 0);
    EXPECT_EQ(users.references() + otherUsers.references(), 0);
}

// LogonUI's sink as the refresh thread calls it.
class CountingProviderEvents final : public qvtest::FakeComObject<ICredentialProviderEvents> {
public:
    HRESULT CredentialsChanged(UINT_PTR) override
    {
        ++calls;
        return S_OK;
    }
    std::atomic<int> calls{0};

protected:
    const IID& iid() const override { return IID_ICredentialProviderEvents; }
};

// The refresh thread dispatches (the loading message on every tile, auto-submit refreshes) while
// LogonUI's thread rebuilds the tile list and answers refresh reasons, again and again.
TEST_F(ProviderConcurrencyTest, RefreshThreadDispatchesWhileLogonUIEnumerates)
{
    installConfiguration();
    ICredentialProvider* face = nullptr;
    ASSERT_EQ(kestrov::Provider::CreateInstance(IID_ICredentialProvider,
                                                reinterpret_cast<void**>(&face)),
              S_OK);
    auto* provider = static_cast<kestrov::Provider*>(face);
    CountingProviderEvents events;
    ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    ASSERT_EQ(provider->Advise(&events, 1), S_OK);
    DWORD count = 0, defaultTile = 0;
    BOOL autoLogon = FALSE;
    // The first enumeration starts the refresh thread; a logon without users shows the tile of a
    // typed user.
    ASSERT_EQ(provider->GetCredentialCount(&count, &defaultTile, &autoLogon), S_OK);
    ASSERT_EQ(count, 1u);
    provider->enableRefreshUIEvents();

    together(
        [&] {
            DWORD c = 0, d = 0;
            BOOL a = FALSE;
            provider->GetCredentialCount(&c, &d, &a);
        },
        [&] {
            provider->_onProcessingStateChanged(nc::smartcard::ProcessingState::Started);
            provider->_onProcessingStateChanged(nc::smartcard::ProcessingState::Finished);
            provider->pushAutoSubmitEvent("an earlier tile");
        });
    EXPECT_TRUE(qvtest::eventually([&] { return events.calls.load() > 0; }));
    EXPECT_EQ(provider->Release(), 0u);
    EXPECT_EQ(events.references(), 0);
}

// Cards inserted and removed while the provider goes: the card manager's callbacks push into the
// provider's queue until the destructor drops the manager, before anything they reach goes.
TEST_F(ProviderConcurrencyTest, CardEventsRacingWithTheProvidersEndTouchNothingFreed)
{
    qvconf::writeConfiguration(
        R"({"conf_version": 12, "version": "v2", "platform": "windows",)"
        R"( "apis": [{"id": "api-1", "secret": "0a1b2c3d", "host": "https://127.0.0.1:1/r"}],)"
        R"( "access_level": 0, "multiple_user": false, "smartcard_authentication_enabled": true})",
        4);
    qvsim::plugInSmartCardReader({"R1", 0x20});
    ICredentialProvider* face = nullptr;
    ASSERT_EQ(kestrov::Provider::CreateInstance(IID_ICredentialProvider,
                                                reinterpret_cast<void**>(&face)),
              S_OK);
    auto* provider = static_cast<kestrov::Provider*>(face);
    CountingProviderEvents events;
    ASSERT_EQ(provider->SetUsageScenario(CPUS_LOGON, 0), S_OK);
    ASSERT_TRUE(provider->smartCardManager());
    ASSERT_EQ(provider->Advise(&events, 1), S_OK);
    provider->enableRefreshUIEvents();
    qvtest::StderrCapture capture;
    DWORD count = 0, defaultTile = 0;
    BOOL autoLogon = FALSE;
    // Starts the refresh thread and the card monitor.
    ASSERT_EQ(provider->GetCredentialCount(&count, &defaultTile, &autoLogon), S_OK);
    ASSERT_TRUE(qvtest::eventually([] { return qvsim::smartCardWaitsUnderWay() > 0; }));

    std::atomic<bool> stop{false};
    std::thread cards([&] {
        qvsim::SmartCard card;
        card.atr = {0x3B, 0x02, 0x43, 0x43};
        while (!stop.load()) {
            qvsim::insertSmartCard("R1", card);
            qvsim::removeSmartCard("R1");
        }
    });
    // The manager's batches reach the provider's refresh thread before it goes.
    EXPECT_TRUE(qvtest::eventually([&] {
        return capture.text().find("_smartcardLoadingMessageEventHandler") != std::string::npos;
    }));
    EXPECT_EQ(provider->Release(), 0u);
    stop = true;
    cards.join();
    EXPECT_EQ(events.references(), 0);
}

TEST_F(ProviderConcurrencyTest, CrashTileIsReplacedWhileItIsHandedOut)
{
    ICredentialProvider* provider = nullptr;
    ASSERT_EQ(kestrov::CrashProvider::CreateInstance(IID_ICredentialProvider,
                                                     reinterpret_cast<void**>(&provider)),
              S_OK);
    provider->SetUsageScenario(CPUS_LOGON, 0);
    DWORD count = 0, defaultTile = 0;
    BOOL autoLogon = FALSE;
    ASSERT_EQ(provider->GetCredentialCount(&count, &defaultTile, &autoLogon), S_OK);

    together(
        [&] {
            DWORD c = 0, d = 0;
            BOOL a = FALSE;
            provider->GetCredentialCount(&c, &d, &a);
        },
        [&] {
            ICredentialProviderCredential* tile = nullptr;
            if (SUCCEEDED(provider->GetCredentialAt(0, &tile))) tile->Release();
        },
        [&] { provider->SetUsageScenario(CPUS_UNLOCK_WORKSTATION, 0); });
    EXPECT_EQ(provider->Release(), 0u);
}

// Two threads drop the last two references of one provider at the same moment, round after round:
// the thread that leaves a count of 1 must not read the object that the other one deletes.
TEST_F(ProviderConcurrencyTest, LastTwoReferencesAreDroppedAtOnce)
{
    installConfiguration();
    constexpr int kReleaseRounds = 4000;
    const std::int32_t modulesBefore = kestrov::moduleReferenceCount();
    std::vector<ICredentialProvider*> providers(kReleaseRounds, nullptr);
    for (ICredentialProvider*& provider : providers) {
        ASSERT_EQ(kestrov::Provider::CreateInstance(IID_ICredentialProvider,
                                                    reinterpret_cast<void**>(&provider)),
                  S_OK);
        provider->AddRef();
    }
    qvsim::clearDebugOutput();

    std::barrier start(2);
    std::atomic<int> reachedZero{0};
    const auto releaseAll = [&] {
        for (ICredentialProvider* provider : providers) {
            start.arrive_and_wait();
            if (provider->Release() == 0) ++reachedZero;
        }
    };
    std::thread first(releaseAll), second(releaseAll);
    first.join();
    second.join();

    EXPECT_EQ(reachedZero.load(), kReleaseRounds);
    EXPECT_EQ(kestrov::moduleReferenceCount(), modulesBefore);
}

}  // namespace
