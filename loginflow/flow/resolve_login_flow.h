// The login-flow resolution: for one user and one logon attempt, starts the checks on detached
// threads, combines their answers as they come and returns the decision as soon as the rules
// allow, without waiting for slower checks. Every resolution writes one INFO line naming the
// result and each answer it took.
#pragma once

#include <memory>
#include <string>

#include "loginflow/flow/checks.h"
#include "user_records/user/login_flow_status.h"

namespace nc {
class User;
}

namespace nc::LoginFlow {

// Blocks until the decision is taken. Throws the capabilities error (1135 or 1390 for an empty
// list, the getter's own error, 1024 after a failed capabilities check) unless a flag converts
// it to the password alone, and std::system_error when a check thread cannot be started.
// `force_2fa` makes no password-only answer count, and converts the capabilities error only
// while the grace period is in force when the decision is taken; `adaptive_discard_password_only`
// drops the adaptive check's password-only verdict.
LoginFlowStatus ResolveLoginFlow(std::shared_ptr<User> user, bool online, bool remoteSession,
                                 std::string clientAddress, bool unlockScenario,
                                 bool adaptive_discard_password_only, bool force_2fa,
                                 CapabilityGetter getCapabilities);

}  // namespace nc::LoginFlow
