// The per-user resolver against the test identity server: the cached status and its expiry on
// the held uptime, one resolution shared by concurrent callers, forced relaunches, failing
// resolutions, invalidations (also while a caller waits and while a dropped resolution still
// runs) and a resolution task that cannot be started; seams place a step between a caller taking
// its future and waiting on it.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "identity/user_cache/user_manager.h"
#include "loginflow/flow/login_flow_resolver.h"
#include "loginflow/flow/test_seams.h"
#include "tests/loginflow/flow_fixture.h"

namespace {

using namespace nc::LoginFlow;
using qvtest::flow::kOnline;
using qvtest::LogLine;
using qvtest::flow::adaptiveAnswer;
using qvtest::flow::contains;
using qvtestidp::Endpoint;

const LogLine kLaunch{"DEBUG", "Launching background task: ResolveLoginFlow"};

class ResolverTest : public qvtest::flow::LoginFlowTest {
protected:
    void SetUp() override
    {
        LoginFlowTest::SetUp();
        qvsim::setUptime(1'000'000);  // 1000 s
        alice_.adaptiveAnswer = adaptiveAnswer("2ndfactor");
    }
    void TearDown() override
    {
        seams::setAfterLaunchHook({});
        seams::setAfterFutureTakenHook({});
        LoginFlowResolver::getInstance().invalidateLFResolutions();
        LoginFlowTest::TearDown();
    }

    // Installs with bob known to the server too.
    void installWithBob()
    {
        qvsim::addDomainAccount({"CORP", "bob", "bob@corp.example.com",
                                 "S-1-5-21-1004336348-1177238915-682003330-1202",
                                 "CN=bob,OU=Sales,DC=corp,DC=example,DC=com"});
        otherUsers_["bob"] = alice_;
        install();
    }

    static std::shared_ptr<nc::User> makeBob()
    {
        auto bob = makeAlice();
        bob->name = "bob";
        bob->upn = "bob@corp.example.com";
        bob->sid = "S-1-5-21-1004336348-1177238915-682003330-1202";
        return bob;
    }

    static LoginFlowResolver& resolver() { return LoginFlowResolver::getInstance(); }
};

TEST_F(ResolverTest, AValidStatusIsReturnedFromTheUserUntilItExpires)
{
    install();
    const auto alice = makeAlice();
    resolver().resolveOnUser(alice, kWindows, kOnline);
    const auto stored = alice->getLoginFlowStatus();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(toString(*stored), "ask-for-2fa");
    EXPECT_EQ(stored->created, 1000U);
    EXPECT_EQ(stored->expires, 1600U);

    // Still valid one second before it expires: no request, no launch.
    qvsim::setUptime(1'599'000);
    LoginFlowStatus again(kReject, {}, "", kAdaptive, 0, false);
    auto lines = qvtest::unindented(qvtest::logged([&] { again = resolver().resolve(alice, kWindows, kOnline); }));
    EXPECT_EQ(again.created, 1000U);
    EXPECT_FALSE(contains(lines, kLaunch));
    EXPECT_EQ(requestsTo(Endpoint::Factors), 1U);

    // At the second of expiry it counts as expired.
    qvsim::setUptime(1'600'000);
    lines = qvtest::unindented(qvtest::logged([&] { resolver().resolveOnUser(alice, kWindows, kOnline); }));
    EXPECT_TRUE(contains(lines, {"DEBUG", "Trying to relaunch login flow resolution by invalid "
                                          "user login flow status"}));
    EXPECT_TRUE(contains(lines, kLaunch));
    EXPECT_EQ(requestsTo(Endpoint::Factors), 2U);
    EXPECT_EQ(alice->getLoginFlowStatus()->created, 1600U);
}

TEST_F(ResolverTest, ConcurrentCallersForOneUserShareOneResolution)
{
    install();
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Factors, qvtest::flow::heldBy(held));
    // The process's one object for alice, as the provider and the tiles hold it, and a user
    // equal to it but for the letter case of its domain names.
    const std::shared_ptr<nc::User> alice = nc::win::UserManager::getInstance().getUserFromSid(qvtest::flow::kAliceSid);
    auto sameAlice = makeAlice();
    sameAlice->domain = nc::domain::Domain("corp", "CORP.EXAMPLE.COM");

    auto first = std::async(std::launch::async, [&] { return resolver().resolve(alice, kWindows, kOnline); });
    ASSERT_TRUE(held->holds(1));
    auto second = std::async(std::launch::async, [&] { return resolver().resolve(alice, kWindows, kOnline); });
    auto third =
        std::async(std::launch::async, [&] { return resolver().resolve(sameAlice, kWindows, kOnline); });
    held->open();
    const LoginFlowStatus a = first.get();
    const LoginFlowStatus b = second.get();
    const LoginFlowStatus c = third.get();
    EXPECT_EQ(requestsTo(Endpoint::Adaptive), 1U);
    EXPECT_EQ(requestsTo(Endpoint::Factors), 1U);
    for (const LoginFlowStatus* other : {&b, &c}) {
        EXPECT_EQ(toString(*other), toString(a));
        EXPECT_EQ(other->created, a.created);
        EXPECT_EQ(other->capabilities.size(), a.capabilities.size());
    }
}

TEST_F(ResolverTest, AForcedCallWhileResolvingWaitsForTheRunningResolution)
{
    install();
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Factors, qvtest::flow::heldBy(held), 1);
    const auto alice = makeAlice();
    auto first = std::async(std::launch::async, [&] { return resolver().resolve(alice, kWindows, kOnline); });
    ASSERT_TRUE(held->holds(1));

    ResolveOptions forced = kOnline;
    forced.forced = true;
    std::future<LoginFlowStatus> second;
    std::vector<LogLine> lines;
    {
        qvtest::StderrCapture capture;
        second = std::async(std::launch::async, [&] { return resolver().resolve(alice, kWindows, forced); });
        ASSERT_TRUE(qvtest::eventually([&] {
            return contains(qvtest::unindented(qvtest::logLines(capture.text())),
                            {"DEBUG", "Relaunch login flow resolution already done by another "
                                      "request"});
        }));
        held->open();
        EXPECT_EQ(second.get().created, first.get().created);
        lines = qvtest::unindented(qvtest::logLines(capture.text()));
    }
    EXPECT_FALSE(contains(lines, kLaunch));
    EXPECT_EQ(requestsTo(Endpoint::Factors), 1U);

    // Forced after the resolution ended: the cached status goes and a new resolution runs.
    resolver().resolveOnUser(alice, kWindows, kOnline);
    ASSERT_TRUE(alice->getLoginFlowStatus().has_value());
    lines = qvtest::unindented(qvtest::logged([&] { resolver().resolve(alice, kWindows, forced); }));
    EXPECT_TRUE(contains(lines, {"DEBUG", "Trying to relaunch login flow resolution by external "
                                          "force resolution request"}));
    EXPECT_TRUE(contains(lines, kLaunch));
    EXPECT_FALSE(alice->getLoginFlowStatus().has_value());
    EXPECT_EQ(requestsTo(Endpoint::Factors), 2U);
}

TEST_F(ResolverTest, AFailedResolutionReachesEveryWaiterAndIsNotKept)
{
    install();
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Factors, qvtest::flow::heldBy(held), 1);
    auto zed = makeAlice();
    zed->name = "zed";  // unknown to the server
    const auto failure = [&] {
        try {
            resolver().resolveOnUser(zed, kWindows, kOnline);
        } catch (const nc::Exception& e) {
            return std::to_string(e.getCode()) + " " + e.what();
        }
        return std::string("nothing raised");
    };
    // Both callers hold the running resolution's future before it fails.
    auto taken = std::make_shared<std::atomic<int>>(0);
    seams::setAfterFutureTakenHook([taken](const std::shared_ptr<nc::User>&) { ++*taken; });
    auto first = std::async(std::launch::async, failure);
    ASSERT_TRUE(held->holds(1));
    auto second = std::async(std::launch::async, failure);
    ASSERT_TRUE(qvtest::eventually([&] { return taken->load() == 2; }));
    seams::setAfterFutureTakenHook({});
    held->open();
    const std::string expected =
        "1375 QV_AUTH_STATUS_NOT_FOUND: Could not retrieve user capabilities.";
    EXPECT_EQ(first.get(), expected);
    EXPECT_EQ(second.get(), expected);
    EXPECT_FALSE(zed->getLoginFlowStatus().has_value());

    EXPECT_EQ(failure(), expected);  // a new resolution, not the failed one
    EXPECT_EQ(requestsTo(Endpoint::Factors), 2U);
}

TEST_F(ResolverTest, InvalidatingAllWhileACallerWaitsStillGivesItsStatus)
{
    install();
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Factors, qvtest::flow::heldBy(held), 1);
    const auto alice = makeAlice();
    // The caller holds its copy of the running resolution's future when everything is dropped.
    seams::setAfterFutureTakenHook([held](const std::shared_ptr<nc::User>&) {
        ASSERT_TRUE(held->holds(1));
        LoginFlowResolver::getInstance().invalidateLFResolutions();
        held->open();
    });
    resolver().resolveOnUser(alice, kWindows, kOnline);
    seams::setAfterFutureTakenHook({});
    // The caller's store came after the invalidation.
    ASSERT_TRUE(alice->getLoginFlowStatus().has_value());
    EXPECT_EQ(toString(*alice->getLoginFlowStatus()), "ask-for-2fa");
    // Its entry went with the invalidation, and a user no longer in the map keeps its status.
    resolver().invalidateLFResolutions();
    EXPECT_TRUE(alice->getLoginFlowStatus().has_value());
}

TEST_F(ResolverTest, InvalidatingOneUserDropsOnlyItsStatus)
{
    installWithBob();
    const auto alice = makeAlice();
    const auto bob = makeBob();
    resolver().resolveOnUser(alice, kWindows, kOnline);
    resolver().resolveOnUser(bob, kWindows, kOnline);
    resolver().invalidateLFResolutionForUser(alice);
    EXPECT_FALSE(alice->getLoginFlowStatus().has_value());
    ASSERT_TRUE(bob->getLoginFlowStatus().has_value());

    const std::size_t before = requestsTo(Endpoint::Factors);
    resolver().resolveOnUser(bob, kWindows, kOnline);
    EXPECT_EQ(requestsTo(Endpoint::Factors), before);
    resolver().resolveOnUser(alice, kWindows, kOnline);
    EXPECT_EQ(requestsTo(Endpoint::Factors), before + 1);
}

TEST_F(ResolverTest, DroppingARunningResolutionDoesNotHoldTheMap)
{
    installWithBob();
    const auto held = gate();
    server_->setEndpointScript(Endpoint::Factors, qvtest::flow::heldBy(held), 1);
    const auto alice = makeAlice();
    // The caller leaves right after the launch: nobody waits on alice's resolution.
    seams::setAfterLaunchHook([](const std::shared_ptr<nc::User>& user) {
        if (user->name == "alice") throw std::runtime_error("caller gone");
    });
    EXPECT_THROW(resolver().resolve(alice, kWindows, kOnline), std::runtime_error);
    seams::setAfterLaunchHook({});
    ASSERT_TRUE(held->holds(1));

    // The drop is the last holder of the running resolution, so it waits for it...
    auto dropping =
        std::async(std::launch::async, [&] { resolver().invalidateLFResolutionForUser(alice); });
    // ...but not under the map mutex: another user resolves meanwhile.
    EXPECT_EQ(toString(resolver().resolve(makeBob(), kWindows, kOnline)), "ask-for-2fa");
    EXPECT_FALSE(qvtest::isReady(dropping));
    held->open();
    dropping.get();
}

TEST_F(ResolverTest, AnEntryInvalidatedBeforeTheWaitIsAMissingKey)
{
    install();
    const auto alice = makeAlice();
    seams::setAfterLaunchHook([](const std::shared_ptr<nc::User>& user) {
        LoginFlowResolver::getInstance().invalidateLFResolutionForUser(user);
    });
    try {
        resolver().resolve(alice, kWindows, kOnline);
        ADD_FAILURE() << "nothing raised";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid unordered_map<K, T> key");
    }
    seams::setAfterLaunchHook({});
    EXPECT_EQ(toString(resolver().resolve(alice, kWindows, kOnline)), "ask-for-2fa");
    EXPECT_EQ(requestsTo(Endpoint::Factors), 2U);
}

TEST_F(ResolverTest, ATaskThatCannotStartStoresNoEntry)
{
    install();
    const auto alice = makeAlice();
    seams::failNextStart();
    try {
        resolver().resolve(alice, kWindows, kOnline);
        ADD_FAILURE() << "nothing raised";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
    }
    EXPECT_EQ(requestsTo(Endpoint::Factors), 0U);
    const auto lines = qvtest::unindented(
        qvtest::logged([&] { resolver().resolveOnUser(alice, kWindows, kOnline); }));
    EXPECT_TRUE(contains(lines, kLaunch));
    EXPECT_TRUE(alice->getLoginFlowStatus().has_value());
}

}  // namespace
