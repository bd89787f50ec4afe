// The two bypass intervals: after a logon with a second factor, an unlock within
// mfa_bypass_interval minutes needs the password only; after a logon with password and second
// factor, an unlock within password_bypass_interval minutes needs the second factor only.
//
// Each interval runs from a per-account stamp in the preferences, the system uptime in whole
// seconds at the end of the qualifying logon: "last_tick_count" and "last_password_login_tick".
// Uptime does not move with the wall clock; a stamp above the current uptime means the machine
// restarted, and the stamp is erased.
//
// The stamps are kept with the account's SID as their owner, not its name. A stamp lets someone
// past a factor, so it must serve only the account that earned it, and a name does not say which
// account that is: on a computer joined to CORP the domain account CORP\jdoe and the computer's
// own account jdoe are two people who share the name "jdoe". A qualified name would tell those
// two apart, but one account has several of them (CORP\jdoe, jdoe@corp.example.com, the bare name
// typed on the other-user tile), whose domain part is not always known while the user is built,
// and a name passes to the next account that gets it once the first is deleted. The SID is the
// one name Windows itself gives a single account, whatever form it was typed in; it stays with the
// account through a rename, and the kept password of the password bypass is stored under it too.
// Stamps an earlier version kept under a bare name are never read, so they grant nothing: no such
// name is an account's SID text (an account name has at most 20 characters, the SID text of an
// account more, and the user principal name an Azure AD account was kept under holds an "@"). An
// account whose SID is unknown has no stamp: its tests answer false and nothing is written for it.
//
// Other failures of the preferences pass to the caller.
#pragma once

namespace nc {
class User;
}

namespace nc::Interval {

// False when mfa_bypass_interval is 0; else whether the account's "last_tick_count" is less than
// the interval old.
bool IsWithinValidMFABypassInterval(const User& user);
// False when password_bypass_interval is 0; else the same on "last_password_login_tick".
bool IsWithinPasswordBypassInterval(const User& user);

// Write the current uptime as the account's stamp.
void UpdateMFABypassInterval(const User& user);
void UpdatePasswordLoginInterval(const User& user);

// Erase the account's stamp; erasing a missing one is no error.
void DeleteMFABypassInterval(const User& user);
void DeletePasswordLoginInterval(const User& user);

}  // namespace nc::Interval
