// A password-tile maker of the test's own, linked in place of the provider's: the tiles of the
// users named in setFailingPasswordTiles fail their creation with E_FAIL (nothing is added for
// them), every other user gets the real password tile.
#pragma once

#include <set>
#include <string>

namespace qvtest {

// User names (as kestrov::User::name holds them) whose password tile fails.
void setFailingPasswordTiles(std::set<std::string> names);

}  // namespace qvtest
