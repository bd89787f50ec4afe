// libfido2's one-time set-up. Every function of this folder that makes a libfido2 object calls it
// first.
#pragma once

namespace nc::fido::detail {

// fido_init(0), once per process. libfido2's debug output (switched on by the FIDO_DEBUG flag or
// environment variable) prints the raw buffers it exchanges with the key, PIN material included:
// it is never asked for, and whatever the environment says, its lines are dropped unread.
void initialiseFidoLibrary();

}  // namespace nc::fido::detail
