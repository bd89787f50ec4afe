// Whether a user owns the Windows session the module runs in and that session is active: the test
// that tells an unlock of one's own session from a logon over someone else's.
#pragma once

#include <memory>

#include "identity/windows_user/windows_user.h"

namespace kestrov::rs {

// True when the session is active (WTSActive) and its user is `user`: the same logon name in the
// same domain (flat or DNS name, without regard to letter case), or else the same SID. An empty
// SID, the user's or the one resolved for the session's user, never matches. Throws
// nc::WrappedException (1137) when the session's state or user cannot be read.
bool IsUserLoggedIn(const std::shared_ptr<kestrov::User>& user);

}  // namespace kestrov::rs
