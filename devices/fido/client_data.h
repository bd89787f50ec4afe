// The client data of a WebAuthn assertion: the JSON text whose SHA-256 the key signs and that the
// identity server checks.
#pragma once

#include <string>

#include "runtime/secure_buffer.h"

namespace nc::fido::webauthn {

// {"challenge":<base64url of the challenge, unpadded>,"origin":<origin>,"type":<type>} in compact
// form, UTF-8 kept. The origin is the relying-party id when it starts with "http://" or
// "https://", else "https://" + the id. Empty when the texts cannot be written as JSON (text that
// is not UTF-8).
SecureBuffer get_client_data_json(const std::string& type, const SecureBuffer& challenge,
                                  const std::string& relyingPartyId);

}  // namespace nc::fido::webauthn
