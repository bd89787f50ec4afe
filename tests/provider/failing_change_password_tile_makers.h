// Makers of the change-password tiles of the test's own, linked in place of the provider's: the
// tiles of the users a test names cannot be made, every other user gets the real tile.
#pragma once

#include <set>
#include <string>

namespace qvtest {

// Change-password tiles (either kind) of these users (kestrov::User::name) throw nc::Exception
// 1383 from their constructor.
void setFailingChangePasswordTiles(std::set<std::string> names);

}  // namespace qvtest
