// getAssertion and getNextAssertion.
#include "platform/sim/security_key_ctap.h"

namespace qvsim::detail::keys {
namespace {

using cbor::Entry;
using cbor::Value;

// Signs one assertion with the credential, its counter moved on first. `count`: the
// numberOfCredentials of the first of several.
Bytes assertionWith(Credential& credential, const Bytes& clientDataHash, std::uint8_t flags,
                    std::optional<std::size_t> count)
{
    // Raised before the authenticator data is built, so the signed bytes carry the new value: a
    // stored 4 is signed as 5.
    ++credential.signCount;
    const Bytes data = authenticatorData(credential.rpId, flags, credential.signCount);
    std::vector<Entry> body{
        {Value::integer(1),
         Value::map({{Value::textString("id"), Value::byteString(credential.id)},
                     {Value::textString("type"), Value::textString("public-key")}})},
        {Value::integer(2), Value::byteString(data)},
        {Value::integer(3),
         Value::byteString(signAuthenticatorData(credential.key, data, clientDataHash))}};
    if (credential.resident) {
        std::vector<Entry> user{
            {Value::textString("id"), Value::byteString(credential.userId)}};
        if (!credential.userName.empty())
            user.emplace_back(Value::textString("name"), Value::textString(credential.userName));
        body.emplace_back(Value::integer(4), Value::map(std::move(user)));
    }
    if (count)
        body.emplace_back(Value::integer(5), Value::integer(static_cast<std::int64_t>(*count)));
    return answerWith(Value::map(std::move(body)));
}

}  // namespace

// Checks run in a fixed order, and the first that fails decides the answer: parameters, options,
// PIN, then credentials. Signing is put in a closure, which runs at once or is handed on to wait
// for the user's presence.
Prepared prepareGetAssertion(KeyState& key, const Value& parameters, SecurityKeyRequest& record)
{
    std::optional<std::uint8_t> failure;
    const Value* rpId = parameter(parameters, 1, Value::Type::Text, failure);
    const Value* hash = parameter(parameters, 2, Value::Type::Bytes, failure);
    const Value* list = parameter(parameters, 3, Value::Type::Array, failure);
    const Value* options = parameter(parameters, 5, Value::Type::Map, failure);
    if (failure) return Prepared::failed(*failure);
    if (rpId == nullptr || hash == nullptr) return Prepared::failed(status::kMissingParameter);
    if (hash->bytes.size() != kClientDataHashBytes)
        return Prepared::failed(status::kInvalidParameter);
    // Filled in before the PIN and credential checks, so a request refused by those still leaves
    // these fields in its record.
    record.rpId = rpId->text;
    record.clientDataHash = hash->bytes;
    record.allowList = credentialIds(list, failure);
    const bool up = booleanOption(options, "up", true, failure);
    const bool uv = booleanOption(options, "uv", false, failure);
    if (failure) return Prepared::failed(*failure);

    // Runs before the credential search, so a failing PIN gets the same answer whether or not a
    // credential matches.
    const PinAuth pinAuth = checkPinAuth(key, parameters, 6, 7, hash->bytes);
    if (pinAuth.failure) return Prepared::failed(*pinAuth.failure);
    if (pinAuth.kind == PinAuth::Kind::TouchProbe) return touchProbe(key);
    const bool verified = pinAuth.kind == PinAuth::Kind::Valid;
    record.pinTokenUsed = verified;
    // The key has no verification of its own: only a PIN verifies the user.
    if (uv && !verified) return Prepared::failed(status::kInvalidOption);

    std::vector<Bytes> found;
    if (!record.allowList.empty()) {
        for (const Bytes& id : record.allowList)
            if (key.findCredential(rpId->text, id) != nullptr) {
                found.push_back(id);
                // The first match in the list's order ends the search. An allow list thus yields
                // at most one assertion, with no count and nothing left for getNextAssertion.
                break;
            }
    } else {
        for (const Credential& credential : key.credentials)
            if (credential.resident && credential.rpId == rpId->text)
                found.push_back(credential.id);
    }
    if (found.empty()) return Prepared::failed(status::kNoCredentials);

    const std::uint8_t flags =
        static_cast<std::uint8_t>((up ? kUserPresent : 0) | (verified ? kUserVerified : 0));
    // Holds ids and copies of the request's values, because it can outlive the parameters. The
    // credential is looked up again when it runs, as it may be gone by then; key is held by
    // reference and must outlive the closure.
    auto sign = [&key, found, rp = rpId->text, clientDataHash = hash->bytes, flags]() {
        Credential* first = key.findCredential(rp, found.front());
        if (first == nullptr) return Bytes{status::kNoCredentials};
        if (found.size() == 1) return assertionWith(*first, clientDataHash, flags, std::nullopt);
        // With three matches, the first is signed now with a count of 3 and the other two ids wait
        // here, along with the hash and flags they will be signed with.
        key.next = NextAssertions{{found.begin() + 1, found.end()}, rp, clientDataHash, flags};
        return assertionWith(*first, clientDataHash, flags, found.size());
    };
    // Without a presence check the assertion is signed immediately, and its flags lack
    // kUserPresent.
    if (!up) return Prepared::answered(sign());
    return Prepared::onPresence(std::move(sign));
}

Prepared prepareGetNextAssertion(KeyState& key, SecurityKeyRequest& record)
{
    if (!key.next || key.next->ids.empty()) return Prepared::failed(status::kNotAllowed);
    NextAssertions& next = *key.next;
    record.rpId = next.rpId;
    record.clientDataHash = next.clientDataHash;
    Credential* credential = key.findCredential(next.rpId, next.ids.front());
    // Copied out because the reset below destroys the object that next refers to.
    const Bytes clientDataHash = next.clientDataHash;
    const std::uint8_t flags = next.flags;
    // The id is used up even when its credential has disappeared, so the following call moves on
    // to the one after it. Taking the last id clears the state, and a further call gets
    // kNotAllowed.
    next.ids.erase(next.ids.begin());
    if (next.ids.empty()) key.next.reset();
    if (credential == nullptr) return Prepared::failed(status::kNoCredentials);
    return Prepared::answered(assertionWith(*credential, clientDataHash, flags, std::nullopt));
}

}  // namespace qvsim::detail::keys
