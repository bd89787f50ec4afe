// LogonUI's threads meeting in one provider: sinks, user arrays, interface names and tiles are
// replaced while other threads read them. Under ThreadSanitizer a race fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <thread>
#include <vector>

#include "com/module_references.h"
#include "platform/ole32.h"
#include "platform/sim/diagnostics.h"
#include "provider/crash_provider.h"
#include "provider/provider.h"
#include "tests/provider/module_fixture.h"
#include "tests/support/fake_sinks.h"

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
