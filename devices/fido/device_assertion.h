// The assertion on a local key: the prepared request of the identity server turned into a
// libfido2 assertion, run on a connected device, and the key's answer read back.
#pragma once

#include "devices/fido/assert_begin_response.h"
#include "devices/fido/assertion.h"
#include "runtime/secure_buffer.h"

namespace nc::fido {
class Fido2Device;
}

namespace nc::fido::webauthn {

// Runs the request on `device` (connected) with `pin` (empty: none) and returns the first
// statement of the answer. The key's failures are the FidoException family.
Assertion assert_get(const AssertBeginResponse& request, Fido2Device& device,
                     const SecureBuffer& pin);

// Cancels the operation running on `device`.
void cancel(Fido2Device& device);

}  // namespace nc::fido::webauthn
