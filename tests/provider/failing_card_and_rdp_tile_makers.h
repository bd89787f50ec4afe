// Makers of a smart card's tile and of the Remote Desktop tile of the test's own, linked in place
// of the provider's: the tiles of the readers and users a test names fail their creation, every
// other one is the real tile.
#pragma once

#include <set>
#include <string>

namespace qvtest {

// Card tiles of cards in these readers (UTF-8) fail with E_FAIL after the real set-up.
void setFailingCardTiles(std::set<std::string> readers);
// Remote Desktop tiles of these users (kestrov::User::name) throw nc::Exception 1383 from their
// constructor.
void setFailingRemoteDesktopTiles(std::set<std::string> names);

}  // namespace qvtest
