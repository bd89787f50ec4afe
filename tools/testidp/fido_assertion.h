// The check of a FIDO2 assertion against a credential's ES256 public key, the session's challenge
// and the credential's signature counter.
#pragma once

#include <cstdint>
#include <string>

namespace qvtestidp {

// What an assertion must match.
struct AssertionExpectation {
    std::string publicKeyPem;  // the credential's P-256 public key; empty: nothing verifies
    std::string rpId;          // the client data's origin is "https://" + rpId
    std::string challenge;     // base64url without fill, as the client data carries it
    bool userVerificationRequired = false;
    std::uint32_t storedSignCount = 0;
};

struct AssertionCheck {
    std::string refusal;          // why the assertion is refused; empty when it holds
    std::uint32_t signCount = 0;  // the authenticator's counter, to be stored when it holds
};

// Checks the decoded assertion: the client data must be a "webauthn.get" for the challenge from
// the relying party's origin; the authenticator data must start with the SHA-256 of the
// relying-party id and report the user present (and verified when that is required); the
// signature (DER) must be the key's ECDSA P-256 signature with SHA-256 over the authenticator
// data followed by the SHA-256 of the client data; and the counter (big-endian, after the flags)
// must be above the stored one unless both are 0.
AssertionCheck checkAssertion(const AssertionExpectation& expected,
                              const std::string& authenticatorData,
                              const std::string& clientDataJson, const std::string& signature);

// Whether `pem` is a P-256 public key in PEM.
bool isP256PublicKeyPem(const std::string& pem);

}  // namespace qvtestidp
