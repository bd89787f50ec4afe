// The time left until a user's password expires, as the multi-factor tile words it:
// "2 days 03:05 hours", "1 day 00:00 hours", "05:07 hours", "42 minutes", from the localized words
// for day, days, hours and minutes.
#pragma once

#include <string>

#include "identity/password_expiry/password_expiry.h"

namespace kestrov {

std::string timeLeftText(const nc::password_expired::TimeLeft& left);

}  // namespace kestrov
