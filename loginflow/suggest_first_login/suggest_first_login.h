// Whether the multi-factor tile may suggest signing in once with a second factor (so that an OATH
// seed gets cached) when the password alone would do, and the user's don't-ask-again choice.
//
// The choice is the per-user preference "dont_ask_again_suggest_first_login" (non-zero: do not ask
// again). The tile stages it in the environment's MemoryPrefs while an attempt runs; it reaches the
// preferences only when a successful logon flushes it.
#pragma once

#include <string>

namespace nc::suggest_first_login {

// False when suggest_first_login is off, when the grace period lets the password alone in, or when
// the owner chose not to be asked again; else true, or, with `needOnline`, whether the identity
// server is reachable. A missing choice counts as not chosen; any other failure of the preferences
// (a database that cannot be opened, for one) is raised to the caller.
bool is_feature_enabled(const std::string& owner, bool needOnline);

// Stages the owner's choice in the environment's MemoryPrefs; writes nothing to the database.
void store_dont_ask_again_in_memory(const std::string& owner, bool value);

}  // namespace nc::suggest_first_login
