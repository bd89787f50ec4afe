// clientPIN, protocol 1: getRetries, getKeyAgreement and getPINToken. The platform's and the
// key's ECDH on P-256 give a shared secret, SHA-256 of the product's x coordinate, under which the
// PIN's hash comes in and the PIN token goes out (AES-256-CBC, zero IV).
#include <openssl/crypto.h>

#include "platform/sim/security_key_ctap.h"

namespace qvsim::detail::keys {
namespace {

using cbor::Value;

constexpr std::int64_t kProtocol = 1;
constexpr std::int64_t kGetRetries = 1;
constexpr std::int64_t kGetKeyAgreement = 2;
constexpr std::int64_t kGetPinToken = 5;
// The algorithm number that coseKey writes into the agreement key. pinToken doesn't read it back
// from the platform's key, and the secret itself comes from plain SHA-256 in pinProtocolSecret.
constexpr std::int64_t kEcdhEsHkdf256 = -25;
// Wrong PINs in a row after which the key takes none until it is powered again.
constexpr int kWrongPinsUntilPowerCycle = 3;

// Refusals come in a fixed order: the key's own PIN state, then the parameters, then the PIN
// itself. A request refused before pinTries is decremented costs no try.
Bytes pinToken(KeyState& key, const Value& parameters)
{
    if (!key.pinSet()) return {status::kPinNotSet};
    if (key.pinTries == 0) return {status::kPinBlocked};
    if (key.wrongPinsInARow >= kWrongPinsUntilPowerCycle) return {status::kPinAuthBlocked};
    std::optional<std::uint8_t> failure;
    const Value* platformKey = parameter(parameters, 3, Value::Type::Map, failure);
    const Value* pinHashEnc = parameter(parameters, 6, Value::Type::Bytes, failure);
    // parameter() returns null for a wrong type as well as for an absent entry, so failure has to
    // be tested first; otherwise a wrong type would be reported as a missing parameter.
    if (failure) return {*failure};
    if (platformKey == nullptr || pinHashEnc == nullptr) return {status::kMissingParameter};
    const Value* x = platformKey->find(-2);
    const Value* y = platformKey->find(-3);
    if (x == nullptr || y == nullptr || x->type != Value::Type::Bytes ||
        y->type != Value::Type::Bytes)
        return {status::kInvalidParameter};
    const auto shared = pinProtocolSecret(*key.keyAgreement, x->bytes, y->bytes);
    if (!shared) return {status::kInvalidParameter};
    auto decrypted = aes256CbcDecrypt(shared->bytes, pinHashEnc->bytes);
    if (!decrypted) return {status::kInvalidParameter};
    const WipedBytes given{std::move(*decrypted)};
    // The cipher runs without padding, so the plaintext is as long as what was sent. Equal lengths
    // keep the comparison below inside both buffers.
    if (given.bytes.size() != key.pinHash.size()) return {status::kInvalidParameter};

    // The try is spent before the comparison and given back on a match. With 1 try left and 2
    // wrong PINs in a row, another wrong one makes them 0 and 3, and kPinBlocked is answered
    // because it is tested first.
    --key.pinTries;
    if (CRYPTO_memcmp(given.bytes.data(), key.pinHash.data(), key.pinHash.size()) != 0) {
        // A new agreement key makes the platform's current shared secret useless, so its next try
        // has to start from getKeyAgreement again.
        key.keyAgreement = P256Key::generate();
        ++key.wrongPinsInARow;
        if (key.pinTries == 0) return {status::kPinBlocked};
        if (key.wrongPinsInARow >= kWrongPinsUntilPowerCycle) return {status::kPinAuthBlocked};
        return {status::kPinInvalid};
    }
    key.pinTries = key.maxPinTries;
    key.wrongPinsInARow = 0;
    const auto token = aes256CbcEncrypt(shared->bytes, key.pinToken);
    if (!token) return {status::kOther};
    return answerWith(Value::map({{Value::integer(2), Value::byteString(*token)}}));
}

}  // namespace

Prepared prepareClientPin(KeyState& key, const Value& parameters, SecurityKeyRequest& record)
{
    if (key.pinState == SecurityKeyPin::Unsupported)
        return Prepared::failed(status::kInvalidCommand);
    const Value* protocol = parameters.find(1);
    const Value* subCommand = parameters.find(2);
    if (protocol == nullptr || subCommand == nullptr)
        return Prepared::failed(status::kMissingParameter);
    const auto which = subCommand->asInteger();
    if (!which || !protocol->asInteger()) return Prepared::failed(status::kUnexpectedType);
    // Recorded before the protocol is checked, so a request with a wrong protocol still shows its
    // subcommand. The range test prevents truncation: 261 would be stored as 5, the number of
    // kGetPinToken.
    if (*which > 0 && *which < 256) record.subCommand = static_cast<std::uint8_t>(*which);
    if (*protocol->asInteger() != kProtocol) return Prepared::failed(status::kInvalidParameter);

    switch (*which) {
        case kGetRetries:
            return Prepared::answered(answerWith(Value::map(
                {{Value::integer(3), Value::integer(static_cast<std::int64_t>(key.pinTries))}})));
        case kGetKeyAgreement:
            return Prepared::answered(answerWith(
                Value::map({{Value::integer(1), coseKey(*key.keyAgreement, kEcdhEsHkdf256)}})));
        case kGetPinToken:
            return Prepared::answered(pinToken(key, parameters));
        default:
            return Prepared::failed(status::kInvalidSubcommand);
    }
}

}  // namespace qvsim::detail::keys
