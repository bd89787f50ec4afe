/*
 * Builds an assertion request whose client data is derived during construction, so a finished
 * object starts out with non-empty client data.
 */
#include "devices/fido/assert_begin_response.h"

#include "devices/fido/client_data.h"
#include "devices/fido/webauthn_exception.h"
#include "runtime/error_codes.h"

namespace nc::fido::webauthn {

// The client data is made from the members, not the moved-from parameters. This needs challenge
// and relyingPartyId declared before clientDataJson, since members initialise in declaration
// order.
AssertBeginResponse::AssertBeginResponse(SecureBuffer challenge_, std::string relyingPartyId_,
                                         std::int32_t userVerification_,
                                         std::vector<SecureBuffer> allowedCredentialIds_,
                                         SecureBuffer sessionId_, std::int32_t timeoutMs_)
    : challenge(std::move(challenge_)),
      relyingPartyId(std::move(relyingPartyId_)),
      userVerification(userVerification_),
      allowedCredentialIds(std::move(allowedCredentialIds_)),
      clientDataJson(get_client_data_json("webauthn.get", challenge, relyingPartyId)),
      sessionId(std::move(sessionId_)),
      timeoutMs(timeoutMs_)
{
    if (clientDataJson.empty())
        throw WebAuthnException(err::GENERIC_ERROR, "AssertBeginResponse",
                                "Failed to generate client data json.");
}

}  // namespace nc::fido::webauthn
