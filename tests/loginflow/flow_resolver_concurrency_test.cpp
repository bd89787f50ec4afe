// The resolver under load: threads resolving, forcing and invalidating for three users while
// their checks run, others reading the users' statuses and the environment's flags, and the
// installation flag's functions called at once. Every call must end with a status or one of the
// documented errors; ThreadSanitizer watches for data races and lock-order inversions.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "loginflow/flow/login_flow_resolver.h"
#include "loginflow/installation_without_idp/first_idp_connection.h"
#include "loginflow/installation_without_idp/installation_without_idp.h"
#include "tests/loginflow/flow_fixture.h"

namespace {

using namespace nc::LoginFlow;
using qvtest::flow::kOnline;

// Puts the shared resolver under load from eleven tasks at once: six resolve, one invalidates, one
// reads statuses and flags, three call the installation functions. The resolver is a singleton, so
// its state is cleared before the base fixture waits for the remaining work and takes the machine
// down.
class ResolverConcurrencyTest : public qvtest::flow::LoginFlowTest {
protected:
    void TearDown() override
    {
        LoginFlowResolver::getInstance().invalidateLFResolutions();
        LoginFlowTest::TearDown();
    }
};

TEST_F(ResolverConcurrencyTest, EveryCallEndsWithAStatusOrADocumentedError)
{
    alice_.adaptiveAnswer = qvtest::flow::adaptiveAnswer("2ndfactor");
    // Copied after alice_ has its adaptive answer, so all three users get the same factors and the
    // same verdict.
    otherUsers_["bob"] = alice_;
    otherUsers_["carol"] = alice_;
    install();
    std::vector<std::shared_ptr<nc::User>> users;
    for (const char* name : {"alice", "bob", "carol"}) {
        auto user = makeAlice();
        user->name = name;
        // Gives each user a SID of its own, alice included, so no two of them share an identity.
        user->sid += std::string("-") + name;
        users.push_back(user);
    }
    std::atomic<int> statuses{0};
    std::atomic<int> unexpected{0};
    // Counts every accepted ending in statuses, errors included, and anything else in unexpected.
    // No exception leaves it, so a failed call does not end its task's loop early.
    const auto call = [&](const std::function<void()>& body) {
        try {
            body();
            ++statuses;
        } catch (const nc::Exception&) {
            ++statuses;  // a resolution's own error
        } catch (const std::out_of_range&) {
            ++statuses;  // invalidated between the launch and the wait
        } catch (...) {
            ++unexpected;
        }
    };
    LoginFlowResolver& resolver = LoginFlowResolver::getInstance();
    std::vector<std::future<void>> work;
    for (int t = 0; t < 6; ++t)
        work.push_back(std::async(std::launch::async, [&, t] {
            for (int i = 0; i < 4; ++i) {
                // Neighbouring tasks start on different users yet meet on the same ones: task 0
                // takes users 0, 1, 2, 0 and task 1 takes 1, 2, 0, 1.
                const auto& user = users[static_cast<std::size_t>((t + i) % 3)];
                ResolveOptions options = kOnline;
                // t + i runs from 0 to 8, so the sums 0, 4 and 8 force 6 of the 24 calls.
                options.forced = (t + i) % 4 == 0;
                call([&] { resolver.resolveOnUser(user, kWindows, options); });
            }
        }));
    work.push_back(std::async(std::launch::async, [&] {
        for (int i = 0; i < 8; ++i) {
            // Even rounds drop every resolution; rounds 1, 3, 5 and 7 drop those of users 1, 0, 2
            // and 1.
            if (i % 2 == 0)
                resolver.invalidateLFResolutions();
            else
                resolver.invalidateLFResolutionForUser(users[static_cast<std::size_t>(i % 3)]);
            std::this_thread::yield();
        }
    }));
    work.push_back(std::async(std::launch::async, [&] {
        nc::Environment& environment = nc::getEnvironment();
        for (int i = 0; i < 200; ++i) {
            for (const auto& user : users) (void)user->getLoginFlowStatus();
            (void)environment.gracePeriodPasswordOnly.load();
            (void)environment.followIdpRedirects.load();
            // Written while resolutions may be reading it; the last round, 199, leaves it false.
            environment.skipGraceValidation = i % 2 == 0;
            std::this_thread::yield();
        }
    }));
    for (int t = 0; t < 3; ++t)
        work.push_back(std::async(std::launch::async, [&] {
            for (int i = 0; i < 3; ++i) {
                (void)nc::installation_without_idp::isWorkingWithoutFirstIDPConnection();
                (void)nc::installation_without_idp::cleanInstalationWithoutIDP();
                (void)nc::installation_without_idp::checkFirstIDPConnection();
            }
        }));
    // get() also rethrows whatever escaped a task that does not go through call.
    for (auto& done : work) done.get();
    EXPECT_EQ(unexpected.load(), 0);
    // Six tasks of four calls make 24; only resolveOnUser is counted.
    EXPECT_EQ(statuses.load(), 24);
}

}  // namespace
