// Whether two kestrov::User objects are one Windows account: the same SID text and user name
// (exact), both local or both not, and the same domain, whose flat and DNS names are compared
// without regard to ASCII letter case. The provider picks the default tile by it, and a tile
// decides by it whether it belongs to the user of a password change under way.
#pragma once

namespace kestrov {

class User;

bool sameWindowsUser(const User& a, const User& b);

}  // namespace kestrov
