// The authenticator data of an assertion as libfido2 keeps it: a CBOR byte string around the raw
// bytes that the key signed.
#pragma once

#include <cstddef>

#include "runtime/secure_buffer.h"

namespace nc::fido::detail {

// The contents of the CBOR byte string at `cbor`; empty when the bytes are no definite byte
// string (or nothing).
SecureBuffer unwrapAuthenticatorData(const unsigned char* cbor, std::size_t length);

}  // namespace nc::fido::detail
