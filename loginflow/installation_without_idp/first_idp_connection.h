// The end of an installation made without a first connection to the identity server: the first
// time the multi-factor tile finds the server reachable, the machine's flag is removed. This asks
// the process environment's identity-server client, so it stands above the environment, apart
// from the flag itself (installation_without_idp.h), which the tiles' status texts read below it.
#pragma once

namespace nc::installation_without_idp {

// True while the installation still runs without a first connection. Asks the identity server's
// online check on every call (so the call also refreshes or uses the client's online cache); when
// the flag is present and the server reachable, logs INFO "First idp connection established.",
// removes the flag and answers false, or, when the removal fails, logs an ERROR line and answers
// true (the next call tries again).
bool checkFirstIDPConnection();
// The same with the online check's answer asked by the caller beforehand: what a tile's layout
// calls under its locks, where the check itself may not be asked.
bool checkFirstIDPConnection(bool online);

}  // namespace nc::installation_without_idp
