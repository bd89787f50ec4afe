// The machine's grace period as the login flow and the tiles see it: whether the configuration
// grants one, whether it still runs, how much of it is left, and its end for good after a
// successful logon. These read the configured days and the run-time flags of the process
// environment, so they stand above it; the stored final time stamp and the start stay in
// grace_period/, which the environment's construction calls.
#pragma once

#include <cstdint>
#include <string>

namespace nc::grace_period {

// The configured grace_period is above 0 days.
bool isGracePeriodEnabled();

// Enabled, the final time stamp not negative and minutes left. Any failure (no stored time stamp,
// an unreadable one, a database error) answers false. Never throws.
bool isGracePeriodActive() noexcept;

// Minutes from now to the final time stamp; negative for a finished or run-out period. Raises
// GracePeriodException "Grace period needs to be enable." when no grace period is configured, and
// what finalTimeStamp raises.
std::int32_t remainingTime();

// The time left as the multi-factor tile shows it: "2 days 03:05 hours", "1 day 00:07 hours",
// "03:05 hours", "05 minutes"; "00 minutes" once run out or finished. Raises as remainingTime.
std::string remainingTimeText();

// Whether a successful logon ends the period for good: when a period is configured and the stored
// time stamp is not negative, true once it has run out, and while it runs only when the user
// chose to skip it. False in every other case and on any failure. Never throws.
bool needToFinishGracePeriod(bool skipGraceValidation) noexcept;

// Stores the finished mark (-1) and clears the environment's grace-period password-only flag.
// Failures of the preferences pass to the caller.
void finishGracePeriod();

}  // namespace nc::grace_period
