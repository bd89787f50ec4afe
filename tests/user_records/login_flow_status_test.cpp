// The login-flow decision record: its time stamps from the simulated uptime, and the texts the
// resolution's log line shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "platform/sim/machine.h"
#include "user_records/user/login_flow_status.h"

namespace {

using namespace nc::LoginFlow;

// The simulated uptime outlives a single test, so it is reset on both sides: no test starts from
// the uptime another one set.
class LoginFlowStatusTest : public ::testing::Test {
protected:
    void SetUp() override { qvsim::reset(); }
    void TearDown() override { qvsim::reset(); }
};

TEST_F(LoginFlowStatusTest, StampsCreationAndExpiryFromTheUptime)
{
    // The stamps are in seconds while the uptime is in milliseconds: 1000999 ms is cut, not
    // rounded, to 1000. Ten minutes add 10 * 60, which gives the expiry of 1600.
    qvsim::setUptime(1000 * 1000 + 999);  // 1000.999 s: whole seconds only
    const nc::Capability c1("f1", "+34 600 000 001", "sms", "", 0);
    // Made without a token type, so the "totp" found below shows that the derived value reaches
    // the status too.
    const nc::Capability c2("f2", "authenticator", "oath", "", 0);
    const LoginFlowStatus status(kAskForSecondFactor, {c1, c2}, "", kCapabilities, 10, false);
    EXPECT_EQ(status.created, 1000u);
    EXPECT_EQ(status.expires, 1600u);
    EXPECT_EQ(status.action, kAskForSecondFactor);
    EXPECT_EQ(status.reason, kCapabilities);
    ASSERT_EQ(status.capabilities.size(), 2u);
    EXPECT_EQ(status.capabilities[1].token_type, "totp");
    EXPECT_FALSE(status.seedCachingPending);

    // With zero minutes the expiry equals the creation time.
    const LoginFlowStatus redirect(kRedirect, {}, "https://idp.example/form", kAdaptive, 0, true);
    EXPECT_EQ(redirect.expires, redirect.created);
    EXPECT_EQ(redirect.redirectUrl, "https://idp.example/form");
    EXPECT_TRUE(redirect.seedCachingPending);
}

TEST_F(LoginFlowStatusTest, AnEnormousTimeOutNeverWrapsIntoThePast)
{
    qvsim::setUptime(5000 * 1000);
    constexpr auto kLargest = std::numeric_limits<std::uint64_t>::max();
    // Each value overflows at a different step. The largest one does so when minutes become
    // seconds. A sixtieth of it still multiplies to 15 below the limit, but adding the 5000 s of
    // uptime goes over. Fifty minutes less leaves 3015 s of room, still under 5000. The expiry has
    // to stop at the largest value, since a wrapped sum would look long expired.
    for (const std::uint64_t minutes : {kLargest, kLargest / 60, kLargest / 60 - 50}) {
        SCOPED_TRACE(minutes);
        const LoginFlowStatus status(kPasswordOnly, {}, "", kGracePeriod, minutes, false);
        EXPECT_EQ(status.created, 5000u);
        EXPECT_EQ(status.expires, kLargest);
    }
}

TEST_F(LoginFlowStatusTest, TextFormNamesTheActionAndWhereItMattersTheReason)
{
    // Action and reason are plain ints so that rows can hold values outside the enumerations, such
    // as 7, -1 and 42. A rejection reads "adaptive" even when its reason is the group policy, and
    // asking for a second factor shows a reason only for the first-login suggestion.
    const struct {
        int action;
        int reason;
        const char* text;
    } cases[] = {
        {kReject, kAdaptive, "reject(adaptive)"},
        {kReject, kGroupPolicy, "reject(adaptive)"},
        {kAskForSecondFactor, kSuggestFirstLogin, "ask-for-2fa(suggest-first-login)"},
        {kAskForSecondFactor, kCapabilities, "ask-for-2fa"},
        {kAskForSecondFactor, kFastChecks, "ask-for-2fa"},
        {kPasswordOnly, kGracePeriod, "password-only(grace_period)"},
        {kPasswordOnly, kUserBypass, "password-only(user_bypass)"},
        {kPasswordOnly, 42, "password-only(unknown)"},
        {kRedirect, kAdaptive, "redirect"},
        {7, kAdaptive, "unknown"},
        {-1, kAdaptive, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const LoginFlowStatus status(static_cast<LoginFlowAction>(c.action), {}, "",
                                     static_cast<LoginFlowReason>(c.reason), 10, false);
        EXPECT_EQ(toString(status), c.text);
    }
}

TEST_F(LoginFlowStatusTest, ReasonNamesCoverTheEnumerationAndNothingElse)
{
    // The position in this array is the enumerator's number, so inserting or reordering reasons
    // means changing the array and the bound of ten below.
    const char* const names[] = {"adaptive",   "capabilities",  "group_policy", "ou_policy",
                                 "suggest_first_login", "fast_checks", "access_level",
                                 "user_bypass", "grace_period", "interval"};
    for (int value = 0; value < 10; ++value)
        EXPECT_EQ(reasonName(static_cast<LoginFlowReason>(value)), names[value]) << value;
    // The nearest values on either side of the range, 10 and -1, must give the fallback name.
    EXPECT_EQ(reasonName(static_cast<LoginFlowReason>(10)), "unknown");
    EXPECT_EQ(reasonName(static_cast<LoginFlowReason>(-1)), "unknown");
}

}  // namespace
