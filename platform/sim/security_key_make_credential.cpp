// makeCredential: ES256 credentials with "packed" self attestation.
#include <algorithm>

#include "platform/sim/security_key_ctap.h"

namespace qvsim::detail::keys {
namespace {

using cbor::Value;

// Checks a makeCredential request and, after presence, creates the credential and its attestation.
// prepareMakeCredential reads the parameters, settles the PIN and options, and returns either a
// status or a closure. The closure carries a NewCredential to makeCredential, which stores the
// credential in the key's state and signs with its new private key. The order of the checks
// decides which status a request with several problems gets.
constexpr std::int64_t kEs256 = -7;
constexpr std::size_t kCredentialIdBytes = 32;

// One matching entry anywhere in the list is enough, so the caller's order of preference has no
// effect: both [-257, -7] and [-7, -257] lead to ES256. Entries without a usable "alg" or "type"
// are passed over, not refused.
bool offersEs256(const Value& parameters)
{
    return std::any_of(parameters.items.begin(), parameters.items.end(), [](const Value& p) {
        const Value* algorithm = p.find("alg");
        const Value* type = p.find("type");
        return algorithm != nullptr && algorithm->asInteger() == kEs256 && type != nullptr &&
               type->type == Value::Type::Text && type->text == "public-key";
    });
}

// AAGUID ‖ id length (big-endian) ‖ id ‖ COSE public key.
Bytes attestedCredentialData(const Credential& credential)
{
    Bytes data = kAaguid;
    // A 32-byte id is announced as 00 20. The COSE key after it needs no length, since CBOR marks
    // its own end.
    data.push_back(static_cast<std::uint8_t>(credential.id.size() >> 8));
    data.push_back(static_cast<std::uint8_t>(credential.id.size()));
    data.insert(data.end(), credential.id.begin(), credential.id.end());
    const Bytes key = cbor::encode(coseKey(credential.key, kEs256));
    data.insert(data.end(), key.begin(), key.end());
    return data;
}

// What the work after presence needs. It holds copies, not pointers into the parsed parameters,
// because it is used after prepareMakeCredential has returned.
struct NewCredential {
    std::string rpId;
    Bytes userId;
    std::string userName;
    bool resident = false;
    Bytes clientDataHash;
    std::uint8_t flags = 0;
};

// Runs once presence is given, so a request that is cancelled or times out neither adds nor
// replaces a credential.
Bytes makeCredential(KeyState& key, const NewCredential& made)
{
    Bytes id;
    do id = randomBytes(kCredentialIdBytes);
    while (std::any_of(key.credentials.begin(), key.credentials.end(),
                       [&](const Credential& c) { return c.id == id; }));
    // A resident credential replaces the one the same account had with the relying party.
    if (made.resident)
        std::erase_if(key.credentials, [&](const Credential& c) {
            // Both the relying party and the user id have to match, and credentials that are not
            // resident stay.
            return c.resident && c.rpId == made.rpId && c.userId == made.userId;
        });
    key.credentials.push_back(Credential{made.rpId, id, P256Key::generate(), made.userId,
                                         made.userName, made.resident, 0});
    // Taken after the insertion, and valid only while nothing is added to or removed from the
    // list.
    const Credential& credential = key.credentials.back();

    // The same bytes go into member 2 and under the signature in member 3; built twice or changed
    // in between, they would not verify.
    const Bytes data = authenticatorData(made.rpId, made.flags, credential.signCount,
                                         attestedCredentialData(credential));
    return answerWith(Value::map(
        {{Value::integer(1), Value::textString("packed")},
         {Value::integer(2), Value::byteString(data)},
         {Value::integer(3), Value::map({{Value::textString("alg"), Value::integer(kEs256)},
                                         {Value::textString("sig"),
                                          Value::byteString(signAuthenticatorData(
                                              credential.key, data, made.clientDataHash))}})}}));
}

}  // namespace

Prepared prepareMakeCredential(KeyState& key, const Value& parameters, SecurityKeyRequest& record)
{
    // Shared by the reads below and tested once after them. An absent parameter gives null without
    // setting it, so wrong types are reported before missing parameters.
    std::optional<std::uint8_t> failure;
    const Value* hash = parameter(parameters, 1, Value::Type::Bytes, failure);
    const Value* rp = parameter(parameters, 2, Value::Type::Map, failure);
    const Value* user = parameter(parameters, 3, Value::Type::Map, failure);
    const Value* algorithms = parameter(parameters, 4, Value::Type::Array, failure);
    const Value* excluded = parameter(parameters, 5, Value::Type::Array, failure);
    const Value* options = parameter(parameters, 7, Value::Type::Map, failure);
    if (failure) return Prepared::failed(*failure);
    if (hash == nullptr || rp == nullptr || user == nullptr || algorithms == nullptr)
        return Prepared::failed(status::kMissingParameter);
    const Value* rpId = rp->find("id");
    const Value* userId = user->find("id");
    const Value* userName = user->find("name");
    if (rpId == nullptr || userId == nullptr) return Prepared::failed(status::kMissingParameter);
    if (rpId->type != Value::Type::Text || userId->type != Value::Type::Bytes ||
        (userName != nullptr && userName->type != Value::Type::Text))
        return Prepared::failed(status::kUnexpectedType);
    if (hash->bytes.size() != kClientDataHashBytes)
        return Prepared::failed(status::kInvalidParameter);
    // Recorded before the remaining checks, so that a request refused further down still shows its
    // relying party and hash.
    record.rpId = rpId->text;
    record.clientDataHash = hash->bytes;
    const std::vector<Bytes> excludedIds = credentialIds(excluded, failure);
    const bool resident = booleanOption(options, "rk", false, failure);
    const bool uv = booleanOption(options, "uv", false, failure);
    if (failure) return Prepared::failed(*failure);

    const PinAuth pinAuth = checkPinAuth(key, parameters, 8, 9, hash->bytes);
    // A touch probe goes ahead of the algorithm check, so it is answered as a probe whatever
    // algorithms the request lists.
    if (pinAuth.kind == PinAuth::Kind::TouchProbe) return touchProbe(key);
    if (!offersEs256(*algorithms)) return Prepared::failed(status::kUnsupportedAlgorithm);
    // Held back until here: a request with both an unsupported algorithm and a refused pinAuth
    // gets the algorithm's status.
    if (pinAuth.failure) return Prepared::failed(*pinAuth.failure);
    const bool verified = pinAuth.kind == PinAuth::Kind::Valid;
    record.pinTokenUsed = verified;
    // A key with a PIN insists on a valid pinAuth even when "uv" was not asked for. The "uv"
    // refusal below is therefore reached only on a key without a PIN.
    if (!verified && key.pinSet()) return Prepared::failed(status::kPinRequired);
    if (uv && !verified) return Prepared::failed(status::kInvalidOption);

    const bool alreadyHeld =
        std::any_of(excludedIds.begin(), excludedIds.end(),
                    [&](const Bytes& id) { return key.findCredential(rpId->text, id) != nullptr; });
    // The refusal also waits for presence, so a caller cannot find out without a touch that the
    // key holds one of the listed credentials.
    if (alreadyHeld) return Prepared::onPresence([] { return Bytes{status::kCredentialExcluded}; });

    // The flags come to 0x01 | 0x40 = 0x41, or 0x45 with a valid pinAuth.
    NewCredential made{
        rpId->text,
        userId->bytes,
        userName != nullptr ? userName->text : std::string(),
        resident,
        hash->bytes,
        static_cast<std::uint8_t>(kUserPresent | kAttestedData | (verified ? kUserVerified : 0))};
    // The key is captured by reference and has to outlive the request; `made` is copied into the
    // closure.
    return Prepared::onPresence([&key, made] { return makeCredential(key, made); });
}

}  // namespace qvsim::detail::keys
