// What the smart-card and WebAuthn services ask of the software security keys (the APDU front
// end is platform/sim/security_key_apdu.cpp).
#include "platform/sim/security_key_core.h"

#include <variant>

#include "platform/sim/security_key_ctap.h"

namespace qvsim::keys {
namespace {

using detail::keys::Bytes;
using detail::keys::KeyState;
using detail::keys::WipedBytes;
using detail::cbor::Entry;
using detail::cbor::Value;
namespace command = detail::keys::command;
namespace status = detail::keys::status;

// The protocol and subcommand numbers must match those in prepareClientPin, which answers
// kInvalidParameter to another protocol and kInvalidSubcommand to a subcommand it doesn't know.
constexpr std::int64_t kPinProtocol = 1;
constexpr std::int64_t kGetKeyAgreement = 2;
constexpr std::int64_t kGetPinToken = 5;
constexpr std::int64_t kEcdhEsHkdf256 = -25;
constexpr std::size_t kPinAuthBytes = 16;

// One CTAP2 exchange with the key as the WebAuthn service makes it: the answer's status and
// body, or none when the key went away meanwhile.
std::optional<std::pair<std::uint8_t, Value>> exchange(std::unique_lock<std::mutex>& lock,
                                                       KeyState& key, std::uint8_t which,
                                                       const Value& parameters)
{
    // A key works on one request at a time, so a request that is already pending, from whichever
    // front end, makes this one fail at once instead of queueing.
    if (key.pending) return std::make_pair(status::kChannelBusy, Value{});
    // The message is the command byte followed directly by the encoded parameter map, the layout
    // prepareCommand takes apart.
    Bytes message{which};
    const Bytes encoded = detail::cbor::encode(parameters);
    message.insert(message.end(), encoded.begin(), encoded.end());
    const auto request =
        detail::keys::beginRequest(key, SecurityKeyFrontEnd::Service, std::move(message));
    if (!detail::keys::runRequest(lock, key, request)) return std::nullopt;
    const Bytes& answer = *request->answer;
    // An answer of one byte is a bare status. Then, and when the rest doesn't decode, the body is
    // a Null value, on which find() gives null, so callers need no separate test for a missing
    // body.
    std::optional<Value> body;
    if (answer.size() > 1) body = detail::cbor::decode(answer.data() + 1, answer.size() - 1);
    return std::make_pair(answer[0], body ? std::move(*body) : Value{});
}

// The PIN protocol as a platform runs it: the key's key agreement, the PIN's hash sent under the
// shared secret, the PIN token back. The token, or the status that refused it.
std::variant<Bytes, std::uint8_t> pinToken(std::unique_lock<std::mutex>& lock, KeyState& key,
                                           const std::string& pin)
{
    const auto agreement =
        exchange(lock, key, command::kClientPin,
                 Value::map({{Value::integer(1), Value::integer(kPinProtocol)},
                             {Value::integer(2), Value::integer(kGetKeyAgreement)}}));
    // No answer means the key went away during the exchange; it is reported with the same status
    // as a presence time-out.
    if (!agreement) return status::kUserActionTimeout;
    if (agreement->first != status::kOk) return agreement->first;
    const Value* cose = agreement->second.find(1);
    const Value* x = cose != nullptr ? cose->find(-2) : nullptr;
    const Value* y = cose != nullptr ? cose->find(-3) : nullptr;
    if (x == nullptr || y == nullptr) return status::kOther;

    // A new platform key pair for each call. The key reaches the same secret from this pair's
    // public point and its own private key, so one shared value both encrypts the PIN's hash here
    // and decrypts the token below.
    const auto platform = detail::keys::P256Key::generate();
    const auto shared = detail::keys::pinProtocolSecret(platform, x->bytes, y->bytes);
    if (!shared) return status::kOther;
    const auto pinHashEnc =
        detail::keys::aes256CbcEncrypt(shared->bytes, detail::keys::pinHash(pin).bytes);
    if (!pinHashEnc) return status::kOther;

    // This must follow the agreement exchange, since the key decrypts entry 6 with the agreement
    // key it holds now. A wrong PIN comes back as the status in token->first, after the key has
    // counted the try.
    const auto token =
        exchange(lock, key, command::kClientPin,
                 Value::map({{Value::integer(1), Value::integer(kPinProtocol)},
                             {Value::integer(2), Value::integer(kGetPinToken)},
                             {Value::integer(3), detail::keys::coseKey(platform, kEcdhEsHkdf256)},
                             {Value::integer(6), Value::byteString(*pinHashEnc)}}));
    if (!token) return status::kUserActionTimeout;
    if (token->first != status::kOk) return token->first;
    const Value* encrypted = token->second.find(2);
    if (encrypted == nullptr) return status::kOther;
    auto decrypted = detail::keys::aes256CbcDecrypt(shared->bytes, encrypted->bytes);
    if (!decrypted) return status::kOther;
    // The token leaves here in an ordinary byte vector; getAssertion moves it into a WipedBytes so
    // that it is wiped after use.
    return std::move(*decrypted);
}

}  // namespace

bool exists(const std::string& key)
{
    auto& k = detail::keys::keys();
    std::lock_guard lock(k.mutex);
    return detail::keys::findKey(key) != nullptr;
}

std::vector<std::string> pluggedUsbKeys()
{
    std::vector<std::string> names;
    for (const auto& plugged : detail::keys::pluggedUsbKeyDetails()) names.push_back(plugged.name);
    return names;
}

// Does nothing for an unknown name or a USB key. A card that is still powered is powered down
// first, so powerUp always starts from the unpowered state, even when two insertions arrive with
// no removal between them.
void enteredField(const std::string& name)
{
    auto& k = detail::keys::keys();
    std::lock_guard lock(k.mutex);
    const auto key = detail::keys::findKey(name);
    if (!key || key->transport != SecurityKeyTransport::Card) return;
    if (key->powered) detail::keys::powerDown(*key);
    detail::keys::powerUp(*key);
}

// Leaving twice is harmless: a card that is no longer powered is left alone.
void leftField(const std::string& name)
{
    auto& k = detail::keys::keys();
    std::lock_guard lock(k.mutex);
    const auto key = detail::keys::findKey(name);
    if (!key || key->transport != SecurityKeyTransport::Card || !key->powered) return;
    detail::keys::powerDown(*key);
}

// Builds the getAssertion parameters, runs the PIN exchanges first if there is a PIN, and then
// copies the answer out. With a PIN that makes three exchanges, one after the other, under the
// same lock object. `out` is written only on success.
int getAssertion(const std::string& name, const std::string& rpId,
                 const std::array<std::uint8_t, 32>& clientDataHash,
                 const std::vector<std::vector<std::uint8_t>>& allowList,
                 const std::optional<std::string>& pin, Assertion& out)
{
    auto& k = detail::keys::keys();
    std::unique_lock lock(k.mutex);
    // Held for the whole call: a reset may remove the key from the machine meanwhile.
    const auto key = detail::keys::findKey(name);
    // CTAP2 statuses are single bytes, 0 to 255, so -1 can't be mistaken for one.
    if (!key) return -1;
    if (!key->reachable()) return status::kUserActionTimeout;
    if (!key->fido2) return status::kInvalidCommand;

    const Bytes hash(clientDataHash.begin(), clientDataHash.end());
    std::vector<Entry> parameters{{Value::integer(1), Value::textString(rpId)},
                                  {Value::integer(2), Value::byteString(hash)}};
    // An empty list is left out altogether rather than sent as an empty array; the key then looks
    // for resident credentials.
    if (!allowList.empty()) {
        std::vector<Value> descriptors;
        for (const auto& id : allowList)
            descriptors.push_back(
                Value::map({{Value::textString("id"), Value::byteString(id)},
                            {Value::textString("type"), Value::textString("public-key")}}));
        parameters.emplace_back(Value::integer(3), Value::array(std::move(descriptors)));
    }
    if (pin) {
        auto token = pinToken(lock, *key, *pin);
        if (const auto* refused = std::get_if<std::uint8_t>(&token)) return *refused;
        const WipedBytes held{std::move(std::get<Bytes>(token))};
        // The token is the HMAC key and the client data hash the message. The first 16 of the 32
        // bytes are sent, and checkPinAuth recomputes and compares just those.
        const auto mac = detail::keys::hmacSha256(held.bytes, hash);
        parameters.emplace_back(Value::integer(5),
                                Value::map({{Value::textString("uv"), Value::boolean(true)}}));
        parameters.emplace_back(Value::integer(6),
                                Value::byteString(Bytes(mac.begin(), mac.begin() + kPinAuthBytes)));
        parameters.emplace_back(Value::integer(7), Value::integer(kPinProtocol));
    }
    const auto answer =
        exchange(lock, *key, command::kGetAssertion, Value::map(std::move(parameters)));
    if (!answer) return status::kUserActionTimeout;
    if (answer->first != status::kOk) return answer->first;

    const Value& body = answer->second;
    const Value* credential = body.find(1);
    const Value* id = credential != nullptr ? credential->find("id") : nullptr;
    const Value* data = body.find(2);
    const Value* signature = body.find(3);
    const Value* user = body.find(4);
    const Value* userId = user != nullptr ? user->find("id") : nullptr;
    // The credential's id, the authenticator data and the signature are required, while the user
    // entry is optional. Testing this before the first assignment keeps `out` untouched on
    // failure.
    if (id == nullptr || data == nullptr || signature == nullptr) return status::kOther;
    out.credentialId = id->bytes;
    out.authenticatorData = data->bytes;
    out.signature = signature->bytes;
    // Assigned even when there is no user, so an `out` used before doesn't keep an old user id.
    out.userId = userId != nullptr ? userId->bytes : Bytes{};
    return status::kOk;
}

}  // namespace qvsim::keys
