// The login-flow decision for one user and one logon attempt: what the tile asks for, why, and
// until when the decision holds. The login-flow resolution makes it; the user keeps a copy while
// it is valid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "user_records/capability/capability.h"

namespace nc::LoginFlow {

enum LoginFlowAction : std::int32_t {
    kReject = 0,               // the logon is refused
    kAskForSecondFactor = 1,   // a second factor is required
    kPasswordOnly = 2,         // the Windows password alone is enough
    kRedirect = 3,             // the user is sent to a web form
};

// The check that decided.
enum LoginFlowReason : std::int32_t {
    kAdaptive = 0,
    kCapabilities = 1,
    kGroupPolicy = 2,
    kOuPolicy = 3,
    kSuggestFirstLogin = 4,
    kFastChecks = 5,
    kAccessLevel = 6,
    kUserBypass = 7,
    kGracePeriod = 8,
    kInterval = 9,
};

// "adaptive", "capabilities", ..., "interval"; "unknown" outside the enumeration. Log lines only.
std::string reasonName(LoginFlowReason reason);

struct LoginFlowStatus {
    // Stamps `created` with the system uptime in whole seconds and `expires` `timeoutMinutes`
    // later (the largest time when that would not fit).
    LoginFlowStatus(LoginFlowAction action, std::vector<Capability> capabilities,
                    std::string redirectUrl, LoginFlowReason reason, std::uint64_t timeoutMinutes,
                    bool seedCachingPending);

    LoginFlowAction action;
    std::vector<Capability> capabilities;  // offered second factors; only for kAskForSecondFactor
    std::string redirectUrl;               // the web form of kRedirect; empty otherwise
    LoginFlowReason reason;
    bool seedCachingPending;  // an offered OATH method's seed must first be cached here
    std::uint64_t created;    // system uptime in seconds when the decision was made
    std::uint64_t expires;    // system uptime in seconds from which it no longer holds
};

// The decision as the resolution's log line names it: "reject(adaptive)", "ask-for-2fa",
// "ask-for-2fa(suggest-first-login)", "password-only(<reason>)", "redirect" or "unknown".
std::string toString(const LoginFlowStatus& status);

}  // namespace nc::LoginFlow
