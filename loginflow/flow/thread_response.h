// One check's answer to the login-flow resolution, and its text in the resolution's log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/exception.h"
#include "user_records/capability/capability.h"
#include "user_records/user/login_flow_status.h"

namespace nc::LoginFlow {

// Set on answers that carry no real verdict; the log line shows it, nothing decides by it.
enum ThreadStatus : std::int32_t {
    kDisabled = 0,     // "disabled": switched off by configuration
    kUnavailable = 1,  // "unavailable": the source could not answer
    kError = 2,        // "error": the check failed
};

struct ThreadResponse {
    // A verdict, the second-factor list, or the error that stands in for the list.
    std::variant<LoginFlowAction, std::vector<Capability>, Exception> result;
    // The check that answered; for a password-only answer of the fast checks, the sub-check.
    LoginFlowReason type = kAdaptive;
    std::string message;  // the web form of a kRedirect answer; empty otherwise
    std::optional<ThreadStatus> status;
};

// The value the log line writes after "<reason>=": the list's size, "error"/"none" for an
// exception, "block", "bypass", "redirect", and for an ask-for-second-factor answer
// "no-bypass" (fast checks), "2fa_required" or the status text ("unknown" outside the three).
std::string answerText(const ThreadResponse& answer);

}  // namespace nc::LoginFlow
