// nc::fido::Assertion: a key's answer to an assertion request, as the identity server takes it.
#pragma once

#include "runtime/secure_buffer.h"

namespace nc::fido {

struct Assertion {
    SecureBuffer credentialId;       // base64 of the bytes
    SecureBuffer authenticatorData;  // base64 of the bytes
    SecureBuffer clientDataJson;     // base64 of the JSON text that was hashed for the key
    SecureBuffer signature;          // base64 of the DER signature
    SecureBuffer sessionId;          // the identity server's session of this assertion
};

}  // namespace nc::fido
