/*
 * Stamps login-flow decisions with their lifetime and puts them into words for the log. Both times
 * count seconds of uptime, the same clock that User::isLoginFlowStatusValid reads, so setting the
 * computer's date does not lengthen or shorten a decision.
 */
#include "user_records/user/login_flow_status.h"

#include <limits>
#include <utility>

#include "runtime/sysinfo.h"

namespace nc::LoginFlow {

std::string reasonName(LoginFlowReason reason)
{
    switch (reason) {
    case kAdaptive: return "adaptive";
    case kCapabilities: return "capabilities";
    case kGroupPolicy: return "group_policy";
    case kOuPolicy: return "ou_policy";
    case kSuggestFirstLogin: return "suggest_first_login";
    case kFastChecks: return "fast_checks";
    case kAccessLevel: return "access_level";
    case kUserBypass: return "user_bypass";
    case kGracePeriod: return "grace_period";
    case kInterval: return "interval";
    }
    // Reached by a number outside the enumeration, which a cast can produce.
    return "unknown";
}

LoginFlowStatus::LoginFlowStatus(LoginFlowAction action, std::vector<Capability> capabilities,
                                 std::string redirectUrl, LoginFlowReason reason,
                                 std::uint64_t timeoutMinutes, bool seedCachingPending)
    : action(action),
      capabilities(std::move(capabilities)),
      redirectUrl(std::move(redirectUrl)),
      reason(reason),
      seedCachingPending(seedCachingPending),
      created(static_cast<std::uint64_t>(::sysinfo::GetUptimeSeconds())),
      expires(0)
{
    // A time-out beyond any uptime never expires; it must not wrap into one that already has.
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    // The limit is divided rather than the time-out multiplied, so the test itself cannot
    // overflow: 10 minutes give 600 seconds.
    const std::uint64_t seconds = timeoutMinutes > kLargest / 60 ? kLargest : timeoutMinutes * 60;
    // The sum is tested the same way: created at 1000 with 600 seconds gives 1600. A time-out of 0
    // makes `expires` equal `created`, so the decision is never valid.
    expires = seconds > kLargest - created ? kLargest : created + seconds;
}

std::string toString(const LoginFlowStatus& status)
{
    switch (status.action) {
    // Only the adaptive check refuses a logon, whatever reason the record carries.
    case kReject: return "reject(adaptive)";
    case kAskForSecondFactor:
        // The other reasons are not told apart here: kInterval, for one, gives plain
        // "ask-for-2fa".
        return status.reason == kSuggestFirstLogin ? "ask-for-2fa(suggest-first-login)"
                                                   : "ask-for-2fa";
    case kPasswordOnly: return "password-only(" + reasonName(status.reason) + ")";
    case kRedirect: return "redirect";
    }
    return "unknown";
}

}  // namespace nc::LoginFlow
