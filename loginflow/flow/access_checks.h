// The two configuration tests of the fast checks: whether the access level asks for a second
// factor on this kind of logon, and whether the user is on the configuration's bypass list.
#pragma once

namespace nc {
class User;
}

namespace nc::LoginFlow {

// From a copy of the configuration's access_level: 0 any logon, 1 local logons, 2 remote ones,
// 3 and 4 none (an INFO line tells why a second factor is not asked, except for 4), any other
// value every logon.
bool MFAEnabled(bool isRemoteSession);

// Whether an entry of user_bypass names `user`; the first match ends the search. An entry in
// UPN form must equal the user's UPN byte for byte; otherwise the names (and, unless both are
// local, the flat domain names) compare without regard to ASCII case.
bool IsUserInBypassList(const User& user);

}  // namespace nc::LoginFlow
