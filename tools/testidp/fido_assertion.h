// The check of a FIDO2 assertion against a credential's ES256 public key.
#pragma once

#include <string>

namespace qvtestidp {

// Why the assertion is refused, empty when it holds: the client data must be a "webauthn.get"
// for `challenge` (base64url), the authenticator data must start with the SHA-256 of `rpId` and
// report the user present, and `signature` (DER) must be the key's ECDSA P-256 signature with
// SHA-256 over the authenticator data followed by the SHA-256 of the client data. The three are
// the decoded bytes.
std::string assertionRefusal(const std::string& publicKeyPem, const std::string& rpId,
                             const std::string& challenge, const std::string& authenticatorData,
                             const std::string& clientDataJson, const std::string& signature);

}  // namespace qvtestidp
