// One kestrov::User shared by LogonUI's threads, tiles' background tasks and the provider: the
// two storage caches are filled and read from several threads at once while the passwords and
// the last-user mark change, and every read sees a whole value. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "identity/windows_user/windows_user.h"
#include "storage/capabilities_table.h"
#include "storage/data_store.h"
#include "storage/smart_cards_table.h"
#include "tests/support/corp_machine.h"
#include "tests/support/simulated_machine.h"

namespace {

namespace corp = qvtest::corp;

constexpr int kThreads = 4;
constexpr int kRounds = 20;

using WindowsUserConcurrencyTest = qvtest::SimulatedMachineTest;

nc::SecureWString secure(const std::u16string& text) { return {text.data(), text.size()}; }

// Each round reads both cached items, then sets the passwords and the last-user mark and reads the
// passwords back, so a thread's cache reads overlap with other threads' writes to the same user.
TEST_F(WindowsUserConcurrencyTest, CachesFillOnceWhilePasswordsAndTheLastUserMarkChange)
{
    corp::setUp();
    kestrov::User user(corp::kJdoeSid);
    const nc::Capability oath("f2", "authenticator", "oath", "totp", 0);
    const nc::SmartCardRow card{"Reader 0", "Yubico YubiKey", "Microsoft Smart Card Key Storage Provider",
                                "a3c1-container", "USB\\VID_1050", false};
    {
        // Both rows must be stored before the threads start, since each thread expects them in its
        // very first round. The scope also ends the test's own store and tables by then.
        nc::DataStore store;
        nc::CapabilitiesTable capabilities(store, "jdoe");
        capabilities.SetCapabilitiesList({oath});
        capabilities.SetCapabilityUsed(oath, "corp.example.com");
        nc::SmartCardsTable cards(store, corp::kJdoeUpn);
        cards.SetSmartcard(card);
        cards.UpdateLastTimeUsed(card);
    }
    const std::u16string passwords[] = {u"Pässwörd-1", u"Zweites-Pässwörd-22"};
    // The two passwords are 10 and 19 characters long, so a read that mixed the length of one with
    // the text of the other would match neither.
    auto isKnown = [&](const std::u16string& text) {
        return text.empty() || text == passwords[0] || text == passwords[1];
    };
    // Threads count mismatches here instead of asserting. With 4 threads, 20 rounds and 4 checks a
    // round, the count can reach 320.
    std::atomic<int> wrong{0};
    // Holds the early threads back until the last is created, so that their first reads, which may
    // fill the caches, overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                const auto capability = user.GetLastUsedCapability();
                if (!capability || capability->id != "f2") ++wrong;
                const auto smartCard = user.GetLastUsedSmartCard();
                if (!smartCard || smartCard->containerName != u"a3c1-container") ++wrong;
                // In round 0 threads 0 and 2 set the first password while 1 and 3 set the second,
                // and the new password is the other one.
                user.SetPassword(secure(passwords[(i + t) % 2]));
                user.SetNewPassword(secure(passwords[(i + t + 1) % 2]));
                user.setLastUser(i % 2 == 0);
                // Another thread may have replaced the password since this one set it, so either
                // known value is accepted.
                if (!isKnown(std::u16string(user.GetPassword().view()))) ++wrong;
                if (!isKnown(std::u16string(user.GetNewPassword().view()))) ++wrong;
                (void)user.isLastUser();
            }
        });
    go.store(true);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
