// The two identity-server steps of a FIDO2 validator, with the server's failures turned into the
// end of the logon attempt: what the local-key and the WebAuthn validators share.
#pragma once

#include <string>

#include "devices/fido/assert_begin_response.h"
#include "devices/fido/assertion.h"

namespace nc::fido {

// The prepared request for `userName`. A refusal of the server becomes AbortLoginException with
// the server's code; other exceptions pass unchanged.
webauthn::AssertBeginResponse requestAssertionOptions(const std::string& userName);

// Returns when the server verified the assertion; AbortLoginException 1425 "FIDO validation
// failed." when it did not, and AbortLoginException with the server's code when the call failed.
void verifyAssertion(const std::string& userName, const Assertion& assertion);

}  // namespace nc::fido
