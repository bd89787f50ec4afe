// nc::fido::webauthn::AssertBeginResponse: an assertion request as the identity server prepared
// it, with the client data made from it once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/secure_buffer.h"

namespace nc::fido::webauthn {

struct AssertBeginResponse {
    // Makes the client data ("webauthn.get") from the challenge and the relying-party id; raises
    // WebAuthnException 1024 when it cannot.
    AssertBeginResponse(SecureBuffer challenge, std::string relyingPartyId,
                        std::int32_t userVerification, std::vector<SecureBuffer> allowedCredentialIds,
                        SecureBuffer sessionId, std::int32_t timeoutMs);

    SecureBuffer challenge;      // the server's challenge text (standard base64)
    std::string relyingPartyId;
    std::int32_t userVerification;  // 0 discouraged, 1 preferred, 2 required
    std::vector<SecureBuffer> allowedCredentialIds;  // standard base64 texts, the server's order
    SecureBuffer clientDataJson;
    SecureBuffer sessionId;
    std::int32_t timeoutMs;
};

}  // namespace nc::fido::webauthn
