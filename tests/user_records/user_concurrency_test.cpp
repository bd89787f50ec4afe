// One user shared by LogonUI's threads, tiles' background tasks and the login-flow resolver:
// everything that changes after the user is made is read and written from several threads at
// once here, and every read sees a whole value. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devices/smartcard/smart_card_info.h"
#include "platform/sim/machine.h"
#include "runtime/shared_slot.h"
#include "user_records/capability/capability.h"
#include "user_records/user/user.h"

namespace {

using nc::LoginFlow::LoginFlowStatus;

constexpr int kRounds = 300;

// Readers count bad values in atomics while the threads run, and the test's own thread checks the
// totals after the join.
class UserConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override { qvsim::reset(); }

    // Runs every body on a thread of its own, all released together, and waits for them.
    static void runTogether(const std::vector<std::function<void()>>& bodies)
    {
        // Threads spin on this flag until the last one has been created. Without it an early
        // thread could finish its rounds before the others start, and nothing would overlap.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        // Each thread holds its body by reference. That works because the vector belongs to the
        // caller and the threads are joined before this function returns.
        for (const auto& body : bodies)
            threads.emplace_back([&go, &body] {
                while (!go.load()) std::this_thread::yield();
                body();
            });
        go.store(true);
        for (auto& thread : threads) thread.join();
    }
};

nc::SecureWString secure(const std::u16string& text) { return {text.data(), text.size()}; }

TEST_F(UserConcurrencyTest, StatusIsSetAndResetWhileOthersReadIt)
{
    // At 1000 s of uptime a ten-minute status expires at 1600, the number the readers compare
    // with. The uptime stays put during the run, so the final status is still valid.
    qvsim::setUptime(1000 * 1000);
    nc::User user;
    const LoginFlowStatus status(nc::LoginFlow::kAskForSecondFactor,
                                 {nc::Capability("f1", "+34 600 000 001", "sms", "", 0),
                                  nc::Capability("f2", "authenticator", "oath", "", 0)},
                                 "", nc::LoginFlow::kCapabilities, 10, false);
    std::atomic<int> torn{0};
    std::atomic<int> seen{0};
    auto reader = [&] {
        for (int i = 0; i < kRounds; ++i) {
            // The answer cannot be checked against the copy read next, because the writer may set
            // or reset the status between the two calls. The call is here to run alongside the
            // writes.
            const bool valid = user.isLoginFlowStatusValid();
            if (const auto copy = user.getLoginFlowStatus()) {
                ++seen;
                // Two capabilities, the second one's name and the expiry belong to one status, so
                // a copy that mixes an old and a new state fails at least one comparison. An
                // absent status is a normal result.
                if (copy->capabilities.size() != 2 || copy->capabilities[1].name != "authenticator"
                    || copy->expires != 1600)
                    ++torn;
            }
            (void)valid;
        }
    };
    runTogether({[&] {
                     for (int i = 0; i < kRounds; ++i) {
                         user.setLoginFlowStatus(status);
                         user.resetLoginFlowStatus();
                     }
                     // The loop ends on a reset. This last set gives the user a known final state,
                     // which is checked after the join.
                     user.setLoginFlowStatus(status);
                 },
                 reader, reader, reader});
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(user.isLoginFlowStatusValid());
}

TEST_F(UserConcurrencyTest, PasswordsLastUserAndCachesAreSharedSafely)
{
    nc::User user;
    // The two caches a user of the credential-provider layer keeps.
    nc::SharedSlot<nc::Capability> lastCapability;
    nc::SharedSlot<nc::smartcard::SmartCardInfo> lastSmartCard;
    const nc::Capability capability("f2", "authenticator", "oath", "totp", 7, 3, 1700000000,
                                    "corp.example.com");
    const nc::smartcard::SmartCardInfo card{u"USB\\VID_1050&PID_0407\\7&2A", u"Yubico YubiKey",
                                            u"Identity Device (NIST SP 800-73 [PIV])",
                                            u"Microsoft Smart Card Key Storage Provider",
                                            u"a3c1-container", false};
    // The two texts differ in length as well as content, so a value put together from both would
    // equal neither.
    const std::u16string passwords[] = {u"Pässwörd-1", u"Zweites-Pässwörd-22"};
    std::atomic<int> wrong{0};

    // The offset makes the two writers use opposite passwords in the same round: in round 0 one
    // writes the first, the other the second. It is captured by value because the parameter is
    // gone by the time the returned body runs.
    auto writer = [&](int offset) {
        return [&, offset] {
            for (int i = 0; i < kRounds; ++i) {
                const std::u16string& password = passwords[(i + offset) % 2];
                user.SetPassword(secure(password));
                user.SetNewPassword(secure(password));
                user.setLastUser(i % 2 == 0);
                // Rounds 0, 3, 6 and so on empty both slots, 100 of the 300, so readers can meet
                // empty slots as well as filled ones.
                if (i % 3 == 0) {
                    lastCapability.reset();
                    lastSmartCard.reset();
                } else {
                    lastCapability.set(capability);
                    lastSmartCard.set(card);
                }
            }
        };
    };
    // Empty counts as known because a reader may come before the first write.
    auto isKnown = [&](const std::u16string& text) {
        return text.empty() || text == passwords[0] || text == passwords[1];
    };
    auto reader = [&] {
        for (int i = 0; i < kRounds; ++i) {
            // The text is copied out of the view within this expression, while the returned
            // password object is still alive.
            if (!isKnown(std::u16string(user.GetPassword().view()))) ++wrong;
            if (!isKnown(std::u16string(user.GetNewPassword().view()))) ++wrong;
            (void)user.isLastUser();
            if (const auto c = lastCapability.get(); c && c->last_domain_used != "corp.example.com")
                ++wrong;
            if (const auto s = lastSmartCard.get(); s && !(*s == card)) ++wrong;
        }
    };
    runTogether({writer(0), writer(1), reader, reader});
    EXPECT_EQ(wrong.load(), 0);
    // In round 299 the writers store different passwords, so which one remains depends on who
    // finishes last. Either is right.
    EXPECT_TRUE(isKnown(std::u16string(user.GetPassword().view())));
}

}  // namespace
