// The two bypass intervals: after a logon with a second factor, an unlock within
// mfa_bypass_interval minutes needs the password only; after a logon with password and second
// factor, an unlock within password_bypass_interval minutes needs the second factor only.
//
// Each interval runs from a per-user stamp in the user's preferences (owner: the logon name), the
// system uptime in whole seconds at the end of the qualifying logon: "last_tick_count" and
// "last_password_login_tick". Uptime does not move with the wall clock; a stamp above the current
// uptime means the machine restarted, and the stamp is erased.
//
// An empty user name raises nc::InvalidArgument 1024 before anything is read, written or erased
// (the tests only when their interval is configured). Other failures of the preferences pass to
// the caller.
#pragma once

#include <string>

namespace nc::Interval {

// False when mfa_bypass_interval is 0; else whether the user's "last_tick_count" is less than the
// interval old.
bool IsWithinValidMFABypassInterval(const std::string& username);
// False when password_bypass_interval is 0; else the same on "last_password_login_tick".
bool IsWithinPasswordBypassInterval(const std::string& username);

// Write the current uptime as the user's stamp.
void UpdateMFABypassInterval(const std::string& username);
void UpdatePasswordLoginInterval(const std::string& username);

// Erase the user's stamp; erasing a missing one is no error.
void DeleteMFABypassInterval(const std::string& username);
void DeletePasswordLoginInterval(const std::string& username);

}  // namespace nc::Interval
