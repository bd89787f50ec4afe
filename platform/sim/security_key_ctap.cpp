// The command dispatch, getInfo, and what the commands share.
#include "platform/sim/security_key_ctap.h"

#include <openssl/crypto.h>

namespace qvsim::detail::keys {
namespace {

// What a key tells libfido2 about the largest message it takes.
constexpr std::int64_t kMaxMessageSize = 1200;
constexpr std::int64_t kPinProtocol = 1;
constexpr std::size_t kPinAuthBytes = 16;

using cbor::Entry;
using cbor::Value;

// Entries are appended in whatever order is convenient, 2, 6 and 4 after 1, 3 and 5, because
// encode() sorts the map's keys.
Value getInfoBody(const KeyState& key)
{
    std::vector<Value> versions;
    for (const auto& version : key.versions) versions.push_back(Value::textString(version));
    std::vector<Entry> options{{Value::textString("rk"), Value::boolean(true)},
                               {Value::textString("up"), Value::boolean(true)}};
    std::vector<Entry> body{
        {Value::integer(1), Value::array(std::move(versions))},
        {Value::integer(3), Value::byteString(kAaguid)},
        {Value::integer(5), Value::integer(kMaxMessageSize)}};
    if (!key.extensions.empty()) {
        std::vector<Value> extensions;
        for (const auto& extension : key.extensions)
            extensions.push_back(Value::textString(extension));
        body.emplace_back(Value::integer(2), Value::array(std::move(extensions)));
    }
    if (key.pinState != SecurityKeyPin::Unsupported) {
        // This option has three states for the platform: absent when the key has no PIN support,
        // false when it has support but no PIN is set, true when one is set.
        options.emplace_back(Value::textString("clientPin"), Value::boolean(key.pinSet()));
        body.emplace_back(Value::integer(6), Value::array({Value::integer(kPinProtocol)}));
    }
    body.emplace_back(Value::integer(4), Value::map(std::move(options)));
    return Value::map(std::move(body));
}

}  // namespace

// An AAGUID is 16 bytes long by definition, so any replacement must keep that length.
const Bytes kAaguid{'Q', 'V', 'S', 'I', 'M', '-', 'S', 'O', 'F', 'T', 'W', 'A', 'R', 'E', '-', '1'};

// Splits the message into its command byte and one CBOR map and hands the map to the command's own
// function. Malformed input is refused here, so those functions can rely on getting a map.
Prepared prepareCommand(KeyState& key, const Bytes& message, SecurityKeyRequest& record)
{
    if (message.empty()) return Prepared::failed(status::kInvalidLength);
    const std::uint8_t which = message[0];
    // getNextAssertion goes on only right after the getAssertion that began the list.
    if (which != command::kGetNextAssertion) key.next.reset();

    // A message with the command byte alone counts as having an empty map. getInfo needs nothing
    // more, and for the other commands a required entry then simply isn't found.
    std::optional<Value> parameters = Value::map({});
    if (message.size() > 1) parameters = cbor::decode(message.data() + 1, message.size() - 1);
    if (!parameters) return Prepared::failed(status::kInvalidCbor);
    if (parameters->type != Value::Type::Map) return Prepared::failed(status::kUnexpectedType);

    switch (which) {
        case command::kGetInfo:
            return Prepared::answered(answerWith(getInfoBody(key)));
        case command::kGetAssertion:
            return prepareGetAssertion(key, *parameters, record);
        case command::kGetNextAssertion:
            return prepareGetNextAssertion(key, record);
        case command::kMakeCredential:
            return prepareMakeCredential(key, *parameters, record);
        case command::kClientPin:
            return prepareClientPin(key, *parameters, record);
        default:
            return Prepared::failed(status::kInvalidCommand);
    }
}

// The success layout: the kOk byte, then the canonical CBOR. The WebAuthn side's exchange() splits
// it at the same place.
Bytes answerWith(const Value& body)
{
    Bytes answer{status::kOk};
    const Bytes encoded = cbor::encode(body);
    answer.insert(answer.end(), encoded.begin(), encoded.end());
    return answer;
}

// Null has two meanings: without a failure the entry is absent, with one its type was wrong. The
// first failure is kept, so a caller can fetch several parameters in a row and test once
// afterwards.
const Value* parameter(const Value& parameters, std::int64_t key, Value::Type type,
                       std::optional<std::uint8_t>& failure)
{
    const Value* value = parameters.find(key);
    if (value != nullptr && value->type != type) {
        if (!failure) failure = status::kUnexpectedType;
        return nullptr;
    }
    return value;
}

// An empty result can mean no list, an empty list or a bad descriptor, so callers must look at
// failure before using it. One bad descriptor discards the ids collected before it.
std::vector<Bytes> credentialIds(const Value* descriptors, std::optional<std::uint8_t>& failure)
{
    std::vector<Bytes> ids;
    if (descriptors == nullptr) return ids;
    for (const Value& descriptor : descriptors->items) {
        const Value* id = descriptor.find("id");
        if (id == nullptr || id->type != Value::Type::Bytes) {
            if (!failure) failure = status::kUnexpectedType;
            return {};
        }
        ids.push_back(id->bytes);
    }
    return ids;
}

// The fallback is returned for a missing option and for one of the wrong type; only failure tells
// them apart.
bool booleanOption(const Value* options, std::string_view name, bool fallback,
                   std::optional<std::uint8_t>& failure)
{
    const Value* value = options != nullptr ? options->find(name) : nullptr;
    if (value == nullptr) return fallback;
    if (value->type != Value::Type::Bool) {
        if (!failure) failure = status::kUnexpectedType;
        return fallback;
    }
    return value->flag;
}

// Callers must look at the failure as well as the kind: a refusal also carries Kind::Absent, like
// a request that sent no authentication at all.
PinAuth checkPinAuth(const KeyState& key, const Value& parameters, std::int64_t authKey,
                     std::int64_t protocolKey, const Bytes& clientDataHash)
{
    std::optional<std::uint8_t> failure;
    const Value* auth = parameter(parameters, authKey, Value::Type::Bytes, failure);
    const Value* protocol = parameters.find(protocolKey);
    if (failure) return {PinAuth::Kind::Absent, failure};
    if (auth == nullptr) return {};
    // Tested before the protocol, so a zero-length value counts as a touch probe even when no
    // protocol came with it.
    if (auth->bytes.empty()) return {PinAuth::Kind::TouchProbe, std::nullopt};
    if (protocol == nullptr) return {PinAuth::Kind::Absent, status::kMissingParameter};
    // Compares an optional with a number. A protocol that is no integer gives an empty optional,
    // which is unequal to 1, and so gets the same refusal as an unsupported one.
    if (protocol->asInteger() != kPinProtocol)
        return {PinAuth::Kind::Absent, status::kPinAuthInvalid};
    if (!key.pinSet()) return {PinAuth::Kind::Absent, status::kPinNotSet};
    const Digest expected = hmacSha256(key.pinToken, clientDataHash);
    // The length is checked first because the comparison reads 16 bytes from both sides.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    if (auth->bytes.size() != kPinAuthBytes ||
        CRYPTO_memcmp(auth->bytes.data(), expected.data(), kPinAuthBytes) != 0)
        return {PinAuth::Kind::Absent, status::kPinAuthInvalid};
    return {PinAuth::Kind::Valid, std::nullopt};
}

Prepared touchProbe(KeyState& key)
{
    // The PIN state is read when presence is given, not now. The lambda holds the key by
    // reference, so the key must outlive the prepared request.
    return Prepared::onPresence(
        [&key] { return Bytes{key.pinSet() ? status::kPinInvalid : status::kPinNotSet}; });
}

// The layout is the 32-byte hash of the RP id, one flags byte, a 4-byte counter and then the
// attested data, so 37 bytes when `attested` is empty.
Bytes authenticatorData(const std::string& rpId, std::uint8_t flags, std::uint32_t counter,
                        const Bytes& attested)
{
    const Digest rpIdHash = sha256(rpId);
    Bytes data(rpIdHash.begin(), rpIdHash.end());
    data.push_back(flags);
    // Writes the counter with its highest byte first: 258 becomes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8)
        data.push_back(static_cast<std::uint8_t>(counter >> shift));
    data.insert(data.end(), attested.begin(), attested.end());
    return data;
}

Bytes signAuthenticatorData(const P256Key& key, const Bytes& authenticatorData,
                            const Bytes& clientDataHash)
{
    // The signature covers the authenticator data followed by the client data hash. They are
    // passed on unhashed, because signDer applies SHA-256 itself.
    Bytes signedBytes = authenticatorData;
    signedBytes.insert(signedBytes.end(), clientDataHash.begin(), clientDataHash.end());
    return key.signDer(signedBytes);
}

// Holds public values only. Both sides of the PIN protocol read the coordinates back from entries
// -2 and -3, and x() and y() pad them to the 32 bytes publicPoint requires.
Value coseKey(const P256Key& key, std::int64_t algorithm)
{
    return Value::map({{Value::integer(1), Value::integer(2)},  // key type: EC2
                       {Value::integer(3), Value::integer(algorithm)},
                       {Value::integer(-1), Value::integer(1)},  // curve: P-256
                       {Value::integer(-2), Value::byteString(key.x())},
                       {Value::integer(-3), Value::byteString(key.y())}});
}

}  // namespace qvsim::detail::keys
