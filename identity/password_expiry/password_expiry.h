// The expiry date of a domain user's Windows password and the time left until it.
//
// The date comes from the directory's computed attribute "msDS-UserPasswordExpiryTimeComputed"
// and is kept per user in the preferences ("user_password_expiry_time_computed", seconds since
// 1970, 0 for no date), so that the logon screen waits for the directory only when it holds no
// usable date: a kept date still ahead (or a kept 0) is answered at once and refreshed on a
// background thread.
//
// The feature switch and the directory time-out are read from the process environment at each
// call.
#pragma once

#include <cstdint>
#include <string>

namespace nc::password_expired {

// Whole days, hours (0 to 23) and minutes (0 to 59) left; leftover seconds are dropped.
struct TimeLeft {
    std::int32_t days = 0;
    std::int32_t hours = 0;
    std::int32_t minutes = 0;

    friend bool operator==(const TimeLeft&, const TimeLeft&) = default;
};

// True when the configured `password_expiration_alert` is greater than 0 days.
bool is_feature_enabled();

// The expiry of `upn`'s password in seconds since 1970, 0 for no date. `owner` is the user's logon
// name and keys the kept value. Errors of the directory are logged and give 0; errors of the
// preferences other than a missing value, and a refresh thread that cannot be started, reach the
// caller.
std::int64_t get_user_password_expiry_date(const std::string& upn, const std::string& dnsDomain,
                                           const std::string& owner);

// Reads the expiry from the directory of the computer's domain (the user's own `dnsDomain` on a
// computer in no domain). 0 for a password that never expires, must be changed at the next logon,
// or has no expiry. The directory's errors (nc::ad::LdapADException) reach the caller.
std::int64_t get_user_password_expiry_date_from_ad(const std::string& upn,
                                                   const std::string& dnsDomain);

// Time from now until `expiry`; all fields 0 once it has passed.
TimeLeft get_time_left(std::int64_t expiry);

// True when `expiry` lies strictly after now.
bool is_in_future(std::int64_t expiry);

}  // namespace nc::password_expired

namespace nc {

// Signed seconds from now (system time, whole seconds since 1970) to `time`; negative once passed.
std::int64_t secondsUntil(std::int64_t time);

}  // namespace nc
