// The software security keys while a request waits for presence on one thread and the test, or
// libfido2 on another thread, acts meanwhile: touches, cancels, the presence time-out on a held
// steady clock, pulling the key out, other channels.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <future>
#include <string>

#include "platform/sim/machine.h"
#include "platform/sim/security_key_core.h"
#include "platform/sim/security_keys.h"
#include "tests/platform/security_key_checks.h"

namespace {

using qvtest::AssertionRequest;
using qvtest::Bytes;
using qvtest::Device;
using qvtest::hidPath;
using qvtest::kRp;
using qvtest::usbKey;
using namespace std::chrono_literals;

constexpr std::int64_t kSecond = 1'000'000'000;
// Bound on real time for what must happen; only a failing test waits it out.
constexpr auto kMustHappenWithin = 30s;
// Long enough for a waiting thread to have reacted to what a test did.
constexpr auto kReactionTime = 100ms;

class SecurityKeysConcurrency : public qvtest::SecurityKeyTest {
protected:
    // A key waiting for touches, holding one credential, opened.
    void SetUp() override
    {
        SecurityKeyTest::SetUp();
        qvsim::setSteadyClock(1000 * kSecond);
        qvsim::SecurityKey key = usbKey("k");
        key.presence = qvsim::SecurityKeyPresence::Wait;
        qvsim::addSecurityKey(key);
        id_ = qvsim::addSecurityKeyCredential("k", {.rpId = kRp}).id;
        ASSERT_EQ(device_.open(hidPath("k")), FIDO_OK);
    }
    void TearDown() override
    {
        fido_dev_close(device_.get());
        SecurityKeyTest::TearDown();
    }

    // Runs an assertion on another thread; returns once the key waits for presence.
    std::future<int> assertInBackground(AssertionRequest& request)
    {
        request.allow(id_);
        auto result =
            std::async(std::launch::async, [this, &request] { return request.run(device_); });
        EXPECT_TRUE(qvsim::waitUntilSecurityKeyWaits("k"));
        return result;
    }

    static bool stillRunning(const std::future<int>& result)
    {
        return result.wait_for(kReactionTime) == std::future_status::timeout;
    }

    Bytes id_;
    Device device_;
};

TEST_F(SecurityKeysConcurrency, ATouchGivesPresenceToTheWaitingRequest)
{
    AssertionRequest request;
    auto result = assertInBackground(request);
    EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 1u);
    EXPECT_TRUE(stillRunning(result));
    EXPECT_TRUE(qvsim::touchSecurityKey("k"));
    ASSERT_EQ(result.wait_for(kMustHappenWithin), std::future_status::ready);
    EXPECT_EQ(result.get(), FIDO_OK);
    EXPECT_EQ(request.flags(), 0x01);
    // The touch served that request only.
    AssertionRequest next;
    auto waiting = assertInBackground(next);
    EXPECT_TRUE(stillRunning(waiting));
    qvsim::touchSecurityKey("k");
    EXPECT_EQ(waiting.get(), FIDO_OK);
}

TEST_F(SecurityKeysConcurrency, ACancelFromAnotherThreadEndsTheWaitingRequest)
{
    AssertionRequest request;
    auto result = assertInBackground(request);
    ASSERT_EQ(fido_dev_cancel(device_.get()), FIDO_OK);
    ASSERT_EQ(result.wait_for(kMustHappenWithin), std::future_status::ready);
    EXPECT_EQ(result.get(), FIDO_ERR_KEEPALIVE_CANCEL);
    const auto record = qvsim::securityKeyRequests("k").back();
    EXPECT_TRUE(record.cancelled);
    EXPECT_EQ(record.presence, qvsim::SecurityKeyPresenceEnd::Cancelled);
    EXPECT_EQ(record.status, 0x2D);
    EXPECT_EQ(qvsim::securityKeyCancels("k"), 1u);
}

TEST_F(SecurityKeysConcurrency, PresenceNeverTimesOutOnlyOnceTheHeldClockPassedTheTimeOut)
{
    qvsim::setSecurityKeyPresence("k", qvsim::SecurityKeyPresence::Never);
    AssertionRequest request;
    auto result = assertInBackground(request);
    // A touch does not serve a key that never gives presence.
    EXPECT_FALSE(qvsim::touchSecurityKey("k"));
    qvsim::advanceSteadyClock(29 * kSecond);
    EXPECT_TRUE(stillRunning(result));
    qvsim::advanceSteadyClock(kSecond);
    ASSERT_EQ(result.wait_for(kMustHappenWithin), std::future_status::ready);
    EXPECT_EQ(result.get(), FIDO_ERR_USER_ACTION_TIMEOUT);
    EXPECT_EQ(qvsim::securityKeyRequests("k").back().presence,
              qvsim::SecurityKeyPresenceEnd::TimedOut);
}

TEST_F(SecurityKeysConcurrency, WithoutATimeOutTheRequestWaitsForAnyTime)
{
    qvsim::setSecurityKeyPresenceTimeout("k", 0ms);
    AssertionRequest request;
    auto result = assertInBackground(request);
    qvsim::advanceSteadyClock(3600 * kSecond);
    EXPECT_TRUE(stillRunning(result));
    qvsim::setSecurityKeyPresence("k", qvsim::SecurityKeyPresence::Touch);
    ASSERT_EQ(result.wait_for(kMustHappenWithin), std::future_status::ready);
    EXPECT_EQ(result.get(), FIDO_OK);
}

TEST_F(SecurityKeysConcurrency, AReadWithATimeOutWaitsOnTheHeldClock)
{
    ASSERT_EQ(fido_dev_get_touch_begin(device_.get()), FIDO_OK);
    auto poll = std::async(std::launch::async, [this] {
        int touched = -1;
        fido_dev_get_touch_status(device_.get(), &touched, 500);
        return touched;
    });
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("k"));
    qvsim::advanceSteadyClock(499'000'000);
    EXPECT_TRUE(stillRunning(poll));
    qvsim::advanceSteadyClock(1'000'000);
    ASSERT_EQ(poll.wait_for(kMustHappenWithin), std::future_status::ready);
    EXPECT_EQ(poll.get(), 0);
    // The probe goes on waiting for its touch between polls.
    EXPECT_EQ(qvsim::securityKeyRequestsWaiting(), 1u);
}

TEST_F(SecurityKeysConcurrency, PullingTheKeyOutEndsTheWaitingRequest)
{
    AssertionRequest request;
    auto result = assertInBackground(request);
    qvsim::unplugSecurityKey("k");
    ASSERT_EQ(result.wait_for(kMustHappenWithin), std::future_status::ready);
    EXPECT_EQ(result.get(), FIDO_ERR_RX);
    EXPECT_EQ(qvsim::securityKeyRequests("k").back().presence,
              qvsim::SecurityKeyPresenceEnd::Ended);
}

TEST_F(SecurityKeysConcurrency, AnotherChannelIsBusyWhileARequestWaits)
{
    AssertionRequest request;
    auto result = assertInBackground(request);
    {
        // Opening runs INIT, which any channel may, then getInfo, which the busy key refuses
        // with ERROR 0x06: libfido2 then takes the key for a U2F one.
        Device other;
        ASSERT_EQ(other.open(hidPath("k")), FIDO_OK);
        EXPECT_FALSE(fido_dev_is_fido2(other.get()));
    }
    qvsim::touchSecurityKey("k");
    EXPECT_EQ(result.get(), FIDO_OK);
    Device again;
    ASSERT_EQ(again.open(hidPath("k")), FIDO_OK);
    EXPECT_TRUE(fido_dev_is_fido2(again.get()));
}

TEST_F(SecurityKeysConcurrency, TheServicesAssertionWaitsForPresenceOnTheCallersThread)
{
    std::array<std::uint8_t, 32> hash{};
    auto result = std::async(std::launch::async, [&] {
        qvsim::keys::Assertion assertion;
        return qvsim::keys::getAssertion("k", kRp, hash, {id_}, std::nullopt, assertion);
    });
    ASSERT_TRUE(qvsim::waitUntilSecurityKeyWaits("k"));
    EXPECT_TRUE(result.wait_for(kReactionTime) == std::future_status::timeout);
    qvsim::advanceSteadyClock(30 * kSecond);
    ASSERT_EQ(result.wait_for(kMustHappenWithin), std::future_status::ready);
    EXPECT_EQ(result.get(), 0x2F);
}

TEST_F(SecurityKeysConcurrency, AResetEndsTheWaitingRequest)
{
    AssertionRequest request;
    auto result = assertInBackground(request);
    qvsim::reset();
    ASSERT_EQ(result.wait_for(kMustHappenWithin), std::future_status::ready);
    EXPECT_NE(result.get(), FIDO_OK);
}

}  // namespace
