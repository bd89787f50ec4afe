// The identity server's halves of a FIDO2 assertion, as both FIDO2 validators use them: the
// request prepared from the server's options, and the server's verdict on the key's answer. The
// server is the process environment's identity-server client.
#pragma once

#include <string>

#include "devices/fido/assert_begin_response.h"
#include "devices/fido/assertion.h"

namespace nc::fido::webauthn {

// Asks the server for the assertion options of `userName` and prepares the request with its
// client data. A failing call raises WebAuthnException with the server's code; the client's own
// exceptions (server offline, a member missing from the answer) pass unchanged; a
// user-verification text other than "discouraged", "preferred" or "required" raises a plain
// nc::Exception 1024.
AssertBeginResponse assert_begin(const std::string& userName);

// Hands the assertion to the server: true when it was verified ("found"). A failing call raises
// WebAuthnException with the server's code.
bool assert_finish(const std::string& userName, const Assertion& assertion);

}  // namespace nc::fido::webauthn
