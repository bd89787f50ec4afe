// The CTAP2 core of the software security keys: each command's first look at a request, which
// either answers at once or leaves the rest of the work for after the user's presence. Every
// function here is called with the keys' mutex held (platform/sim/security_key_state.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/security_key_cbor.h"
#include "platform/sim/security_key_state.h"

namespace qvsim::detail::keys {

namespace command {
constexpr std::uint8_t kMakeCredential = 0x01;
constexpr std::uint8_t kGetAssertion = 0x02;
constexpr std::uint8_t kGetInfo = 0x04;
constexpr std::uint8_t kClientPin = 0x06;
constexpr std::uint8_t kGetNextAssertion = 0x08;
}  // namespace command

namespace status {
constexpr std::uint8_t kOk = 0x00;
constexpr std::uint8_t kInvalidCommand = 0x01;
constexpr std::uint8_t kInvalidParameter = 0x02;
constexpr std::uint8_t kInvalidLength = 0x03;
constexpr std::uint8_t kChannelBusy = 0x06;
constexpr std::uint8_t kUnexpectedType = 0x11;
constexpr std::uint8_t kInvalidCbor = 0x12;
constexpr std::uint8_t kMissingParameter = 0x14;
constexpr std::uint8_t kCredentialExcluded = 0x19;
constexpr std::uint8_t kUnsupportedAlgorithm = 0x26;
constexpr std::uint8_t kInvalidOption = 0x2C;
constexpr std::uint8_t kKeepaliveCancel = 0x2D;
constexpr std::uint8_t kNoCredentials = 0x2E;
constexpr std::uint8_t kUserActionTimeout = 0x2F;
constexpr std::uint8_t kNotAllowed = 0x30;
constexpr std::uint8_t kPinInvalid = 0x31;
constexpr std::uint8_t kPinBlocked = 0x32;
constexpr std::uint8_t kPinAuthInvalid = 0x33;
constexpr std::uint8_t kPinAuthBlocked = 0x34;
constexpr std::uint8_t kPinNotSet = 0x35;
constexpr std::uint8_t kPinRequired = 0x36;
constexpr std::uint8_t kInvalidSubcommand = 0x3E;
constexpr std::uint8_t kOther = 0x7F;
}  // namespace status

// Authenticator data flags.
constexpr std::uint8_t kUserPresent = 0x01;
constexpr std::uint8_t kUserVerified = 0x04;
constexpr std::uint8_t kAttestedData = 0x40;

constexpr std::size_t kClientDataHashBytes = 32;

// The fixed AAGUID of every software key.
extern const Bytes kAaguid;

// A command's first look: its answer, or the work left until presence is given.
struct Prepared {
    std::optional<Bytes> answer;
    std::function<Bytes()> afterPresence;

    static Prepared answered(Bytes answer) { return {std::move(answer), {}}; }
    static Prepared failed(std::uint8_t status) { return answered(Bytes{status}); }
    static Prepared onPresence(std::function<Bytes()> work)
    {
        return {std::nullopt, std::move(work)};
    }
};

// Looks at the request's message (command byte and CBOR parameters) and fills in its record.
Prepared prepareCommand(KeyState& key, const Bytes& message, SecurityKeyRequest& record);

Prepared prepareGetAssertion(KeyState& key, const cbor::Value& parameters,
                             SecurityKeyRequest& record);
Prepared prepareGetNextAssertion(KeyState& key, SecurityKeyRequest& record);
Prepared prepareMakeCredential(KeyState& key, const cbor::Value& parameters,
                               SecurityKeyRequest& record);
Prepared prepareClientPin(KeyState& key, const cbor::Value& parameters, SecurityKeyRequest& record);

// ---- Shared by the commands ---------------------------------------------------------------------

// A success answer: status 0, then the body's canonical CBOR.
Bytes answerWith(const cbor::Value& body);

// A parameter of the request's map, required to be of `type`: null when absent; `failure` set
// (CTAP2_ERR_CBOR_UNEXPECTED_TYPE) when present with another type.
const cbor::Value* parameter(const cbor::Value& parameters, std::int64_t key,
                             cbor::Value::Type type, std::optional<std::uint8_t>& failure);

// The ids of a list of credential descriptors (an allow or exclude list); `failure` set when it
// is malformed.
std::vector<Bytes> credentialIds(const cbor::Value* descriptors,
                                 std::optional<std::uint8_t>& failure);

// A boolean of a request's options map: its value, `fallback` when absent.
bool booleanOption(const cbor::Value* options, std::string_view name, bool fallback,
                   std::optional<std::uint8_t>& failure);

// A request's pinAuth (under `authKey`, with its protocol under `protocolKey`).
struct PinAuth {
    enum class Kind { Absent, TouchProbe, Valid } kind = Kind::Absent;
    std::optional<std::uint8_t> failure;  // refused: the status to answer
};
PinAuth checkPinAuth(const KeyState& key, const cbor::Value& parameters, std::int64_t authKey,
                     std::int64_t protocolKey, const Bytes& clientDataHash);

// libfido2's touch probe (a zero-length pinAuth): after presence, PIN invalid when a PIN is set,
// else PIN not set; it never costs a try.
Prepared touchProbe(KeyState& key);

// SHA-256(rpId) ‖ flags ‖ counter (big-endian) ‖ attested credential data.
Bytes authenticatorData(const std::string& rpId, std::uint8_t flags, std::uint32_t counter,
                        const Bytes& attested = {});

// The credential key's ES256 signature over authenticator data ‖ clientDataHash, as assertions
// and self attestation sign.
Bytes signAuthenticatorData(const P256Key& key, const Bytes& authenticatorData,
                            const Bytes& clientDataHash);

// A P-256 public key as a COSE key with algorithm `algorithm`.
cbor::Value coseKey(const P256Key& key, std::int64_t algorithm);

}  // namespace qvsim::detail::keys
