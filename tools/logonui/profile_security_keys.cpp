/*
 * Reads the simulated security keys and the scripted WebAuthn dialog outcomes from a profile, then
 * registers them with the simulated machine. The smart cards must be parsed before the keys,
 * because an NFC key is put as a card into one of their readers, which changes the caller's smart
 * card data. The keys must be parsed before the outcomes, which refer to keys by name. Applying
 * adds each key before its credentials, and a credential the simulation rejects is reported under
 * its profile path like a parsing error.
 */
#include "tools/logonui/profile_security_keys.h"

#include <charconv>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>

#include "runtime/base64.h"
#include "tools/logonui/profile_json.h"

namespace qvlogonui {
namespace {

using json = nlohmann::json;
using namespace profile_json;

// The ATR PC/SC makes for a contactless (ISO 14443-4) card without historical bytes: TD1 and TD2
// name T=0 and T=1, so the check byte follows.
const std::vector<std::uint8_t> kContactlessAtr = {0x3B, 0x80, 0x80, 0x01, 0x01};

constexpr std::uint64_t kMostPinTries = 8;  // CTAP's limit
// Milliseconds: 24 hours.
constexpr std::uint64_t kLongestPresenceTimeout = 86'400'000;

// `value`, a text that must be one of `allowed`; `member` names it.
std::string chosen(const json& value, const std::string& member, const std::set<std::string>& allowed)
{
    // A value that is not a text becomes an empty one, which none of the allowed sets used here
    // holds, so a wrong type and a wrong word end in the same refusal.
    const std::string text = value.is_string() ? value.get<std::string>() : std::string();
    if (allowed.count(text) == 0) {
        std::string listed;
        // The set is sorted, so the list comes out in alphabetical order whatever order the caller
        // wrote: "nfc", "usb".
        for (const auto& candidate : allowed) listed += (listed.empty() ? "\"" : ", \"") + candidate + "\"";
        refuse(member, "one of " + listed + " is expected");
    }
    return text;
}

// The text member `name`, one of `allowed`; absent, `fallback`.
std::string oneOf(const json& object, const char* name, const std::string& where, const std::string& fallback,
                  const std::set<std::string>& allowed)
{
    const auto it = object.find(name);
    // The fallback is returned without being checked against `allowed`.
    return it == object.end() ? fallback : chosen(*it, where + "." + name, allowed);
}

// The array member `name` of texts, each one of `allowed`; absent, `fallback`.
std::vector<std::string> textsOf(const json& object, const char* name, const std::string& where,
                                 const std::vector<std::string>& fallback, const std::set<std::string>& allowed,
                                 bool nonEmpty)
{
    const auto it = object.find(name);
    // The fallback stands in for an absent array only. A given array replaces it whole, so an
    // empty one, where `nonEmpty` is false, clears the defaults.
    if (it == object.end()) return fallback;
    const std::string member = where + "." + name;
    if (!it->is_array() || (nonEmpty && it->empty()))
        refuse(member, nonEmpty ? "a non-empty array of texts is expected" : "an array of texts is expected");
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < it->size(); ++i)
        texts.push_back(chosen((*it)[i], member + "[" + std::to_string(i) + "]", allowed));
    return texts;
}

// Standard base64 with its "=" fill, in its one canonical form (what encoding the bytes gives).
std::vector<std::uint8_t> base64Id(const std::string& encoded, const std::string& member)
{
    // Encoding the decoded bytes again and comparing shows whether the text was canonical. "QQ=="
    // and "QR==" both carry the single byte 0x41 and differ in unused bits only; encoding gives
    // "QQ==", so "QR==" is refused. An empty result is refused too.
    const nc::SecureBuffer bytes =
        nc::crypto::base64DecodeSecure(nc::SecureBuffer(encoded.data(), encoded.size()));
    std::vector<std::uint8_t> id(bytes.data(), bytes.data() + bytes.size());
    std::string again;
    if (id.empty() || nc::crypto::base64Encode(id, &again) != 0 || again != encoded)
        refuse(member, "standard base64 with its \"=\" fill is expected");
    return id;
}

qvsim::SecurityKeyCredential credential(const json& value, const std::string& where)
{
    onlyKnown(value, where, {"rp_id", "id", "private_key", "resident", "user", "sign_count"});
    qvsim::SecurityKeyCredential parsed;
    parsed.rpId = text(value, "rp_id", where, true);
    // `id` and `private_key` keep the values of a fresh SecurityKeyCredential when absent. When
    // given they must not be empty, so a blank member is not taken for an absent one.
    if (value.contains("id")) parsed.id = base64Id(text(value, "id", where, true), where + ".id");
    if (value.contains("private_key")) parsed.privateKeyPem = text(value, "private_key", where, true);
    parsed.resident = flag(value, "resident", where, false);
    parsed.userName = text(value, "user", where, false);
    // The user ID is made of the bytes of the user name, so "bob" gives 62 6F 62, and without
    // "user" both are empty.
    parsed.userId.assign(parsed.userName.begin(), parsed.userName.end());
    // The upper limit of 0xFFFFFFFF makes the cast to 32 bits lossless.
    parsed.signCount = static_cast<std::uint32_t>(number(value, "sign_count", where, 0xFFFFFFFFu, 0));
    return parsed;
}

// "pin": absent, no PIN support; null, a PIN can be set and is not; a text, the PIN set.
void pinOf(const json& value, const std::string& where, qvsim::SecurityKey& key)
{
    const auto pin = value.find("pin");
    if (pin == value.end()) {
        key.pinState = qvsim::SecurityKeyPin::Unsupported;
    } else if (pin->is_null()) {
        key.pinState = qvsim::SecurityKeyPin::NotSet;
    } else {
        key.pinState = qvsim::SecurityKeyPin::Set;
        // An empty PIN or a number is refused, so the state Set goes with a non-empty PIN text.
        key.pin = text(value, "pin", where, true);
    }
    if (value.contains("pin_tries") && key.pinState != qvsim::SecurityKeyPin::Set)
        refuse(where + ".pin_tries", "only a key with a PIN set has tries");
    // 0 is accepted. Without the member the count is 8, also for keys that have no PIN.
    key.pinTries = static_cast<unsigned>(number(value, "pin_tries", where, kMostPinTries, kMostPinTries));
}

qvsim::SecurityKeyPresence presenceOf(const json& value, const std::string& where)
{
    // The last return covers "touch". A word added to the allowed set without its own test here
    // would also become Touch.
    const std::string presence = oneOf(value, "presence", where, "touch", {"touch", "wait", "never"});
    if (presence == "wait") return qvsim::SecurityKeyPresence::Wait;
    if (presence == "never") return qvsim::SecurityKeyPresence::Never;
    return qvsim::SecurityKeyPresence::Touch;
}

ProfileSecurityKey securityKey(const json& value, const std::string& where)
{
    // This list holds the members of both transports. The branches below refuse those that belong
    // to the other one: "plugged" for NFC, "reader" for USB.
    onlyKnown(value, where,
              {"name", "transport", "plugged", "reader", "fido2", "versions", "extensions", "pin", "pin_tries",
               "presence", "presence_timeout_ms", "credentials"});
    ProfileSecurityKey parsed;
    qvsim::SecurityKey& key = parsed.key;
    key.name = text(value, "name", where, true);
    const bool nfc = oneOf(value, "transport", where, "usb", {"usb", "nfc"}) == "nfc";
    if (nfc) {
        key.transport = qvsim::SecurityKeyTransport::Card;
        if (value.contains("plugged"))
            refuse(where + ".plugged", "an NFC key is not plugged in: it lies on its reader");
        parsed.reader = text(value, "reader", where, true);
    } else {
        if (value.contains("reader")) refuse(where + ".reader", "only an NFC key lies on a reader");
        key.plugged = flag(value, "plugged", where, true);
    }
    key.fido2 = flag(value, "fido2", where, true);
    // The key's own starting versions are passed as the fallback, so an absent member leaves them
    // as they were. The extensions and the presence timeout are read the same way.
    key.versions = textsOf(value, "versions", where, key.versions, {"U2F_V2", "FIDO_2_0", "FIDO_2_1_PRE", "FIDO_2_1"},
                           true);
    key.extensions = textsOf(value, "extensions", where, key.extensions,
                             {"hmac-secret", "credProtect", "credBlob", "largeBlobKey", "minPinLength"}, false);
    pinOf(value, where, key);
    key.presence = presenceOf(value, where);
    key.presenceTimeout = std::chrono::milliseconds(
        number(value, "presence_timeout_ms", where, kLongestPresenceTimeout,
               static_cast<std::uint64_t>(key.presenceTimeout.count())));
    parsed.credentials = listOf(value, "credentials", where, credential);
    return parsed;
}

// The NFC key at `index` becomes the card of its reader.
void placeOnReader(const ProfileSecurityKey& key, std::size_t index, std::optional<ProfileSmartCards>& smartCards)
{
    // The refusals name the key's "reader" member, since the profile's mistake is in the key entry
    // and not in "smart_cards".
    const std::string member = "security_keys[" + std::to_string(index) + "].reader";
    if (!smartCards) refuse(member, "the reader \"" + key.reader + "\" is none of \"smart_cards\"");
    if (smartCards->backEnd == ProfileSmartCardBackEnd::PcscLite)
        refuse(member, "with the \"pcsc-lite\" back end the cards are those in pcscd's readers");
    for (ProfileSmartCardReader& reader : smartCards->readers) {
        if (reader.name != key.reader) continue;
        // A key placed earlier has filled this slot as well, so a second NFC key on the same
        // reader is refused here.
        if (reader.card)
            refuse(member, "the reader \"" + key.reader + "\" holds a card of \"smart_cards\" or another key");
        // This writes into the caller's smart cards. If a later key is refused, the cards placed
        // so far stay there.
        reader.card = ProfileSmartCard{kContactlessAtr, false, {}, key.key.name};
        return;
    }
    refuse(member, "the reader \"" + key.reader + "\" is none of \"smart_cards\"");
}

// A whole number, or a text "0x" and 1 to 8 hexadecimal digits, as the 32 bits of an HRESULT.
std::int32_t resultOf(const json& value, const std::string& where)
{
    // The same 32 bits can be written three ways: "0x80070005", 2147942405 and -2147024891 all
    // return -2147024891.
    const auto it = value.find("result");
    const std::string member = where + ".result";
    if (it == value.end()) refuse(member, "a result is needed");
    // True for signed and unsigned whole numbers. A number with a fraction part, even 1.0, matches
    // neither branch and reaches the refusal at the end.
    if (it->is_number_integer()) {
        // The stored type decides how the value is read. Read as signed, 18446744073709551615
        // would turn into -1 and pass the range test.
        const bool inRange = it->is_number_unsigned()
                                 ? it->get<std::uint64_t>() <= 0xFFFFFFFFu
                                 : it->get<std::int64_t>() >= INT32_MIN && it->get<std::int64_t>() <= 0xFFFFFFFF;
        // Above 0x7FFFFFFF, the bits of a failure code.
        if (inRange) return static_cast<std::int32_t>(static_cast<std::uint32_t>(it->get<std::int64_t>()));
    } else if (it->is_string()) {
        const std::string hex = it->get<std::string>();
        std::uint32_t bits = 0;
        const char* digits = hex.data() + 2;
        const char* end = hex.data() + hex.size();
        // Two characters of prefix and at most eight digits make 10, which keeps the value within
        // 32 bits. An upper-case "0X" is refused.
        if (hex.starts_with("0x") && hex.size() > 2 && hex.size() <= 10) {
            // In base 16 from_chars does not accept a "0x" prefix, so it starts behind it. It
            // stops at the first character that is no digit, and without `stop == end` "0x12G4"
            // would be read as 0x12.
            const auto [stop, error] = std::from_chars(digits, end, bits, 16);
            if (error == std::errc() && stop == end) return static_cast<std::int32_t>(bits);
        }
    }
    refuse(member, "a number from -2147483648 to 4294967295, or \"0x\" and 1 to 8 hexadecimal digits, is expected");
}

qvsim::WebAuthnOutcome outcome(const json& value, const std::string& where,
                               const std::vector<ProfileSecurityKey>& keys)
{
    if (!value.is_object()) refuse(where, "an object is expected");
    // With "dialog" known to be present, the fallback in the next call is never used.
    if (!value.contains("dialog")) refuse(where + ".dialog", "what the dialog does is needed");
    const std::string dialog = oneOf(value, "dialog", where, "", {"key", "result", "no_assertion", "held_open"});
    if (dialog == "key") {
        // Each kind of dialog has its own list of members, so a "pin" beside "result" is refused
        // instead of being ignored.
        onlyKnown(value, where, {"dialog", "key", "pin"});
        const std::string key = text(value, "key", where, true);
        bool given = false;
        for (const ProfileSecurityKey& candidate : keys) given = given || candidate.key.name == key;
        if (!given) refuse(where + ".key", "\"" + key + "\" is none of \"security_keys\"");
        // An absent PIN stays an empty optional. A null is refused here, unlike in a key's own
        // "pin", and the text is not compared with the PIN of the key.
        std::optional<std::string> pin;
        if (value.contains("pin")) pin = text(value, "pin", where, true);
        return qvsim::WebAuthnOutcome::assertionFrom(key, pin);
    }
    if (dialog == "result") {
        onlyKnown(value, where, {"dialog", "result"});
        return qvsim::WebAuthnOutcome::returning(resultOf(value, where));
    }
    onlyKnown(value, where, {"dialog"});
    // Only "no_assertion" and "held_open" can get this far. A further word allowed above would end
    // up as held open unless it gets its own branch.
    return dialog == "no_assertion" ? qvsim::WebAuthnOutcome::successWithoutAssertion()
                                    : qvsim::WebAuthnOutcome::heldOpen();
}

}  // namespace

std::vector<ProfileSecurityKey> parseSecurityKeys(const json& value, std::optional<ProfileSmartCards>& smartCards)
{
    if (!value.is_array()) refuse("security_keys", "an array is expected");
    std::vector<ProfileSecurityKey> keys;
    std::set<std::string> names;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string where = "security_keys[" + std::to_string(i) + "]";
        keys.push_back(securityKey(value[i], where));
        // Names must be unique because readers' cards, credentials and outcomes refer to a key by
        // its name alone. The test comes before the key is placed on a reader.
        if (!names.insert(keys.back().key.name).second) refuse(where + ".name", "used twice");
        if (keys.back().key.transport == qvsim::SecurityKeyTransport::Card) placeOnReader(keys.back(), i, smartCards);
    }
    return keys;
}

ProfileWebAuthn parseWebAuthn(const json& value, const std::vector<ProfileSecurityKey>& keys)
{
    onlyKnown(value, "webauthn", {"api_version", "outcomes"});
    ProfileWebAuthn parsed;
    // The version is set only if the member is there, so a written 0 is kept apart from an absent
    // version, and the fallback 0 is never used.
    if (value.contains("api_version"))
        parsed.apiVersion = static_cast<std::uint32_t>(number(value, "api_version", "webauthn", 0xFFFFFFFFu, 0));
    // listOf passes only the entry and its path, so the lambda brings in the keys. It holds them
    // by reference, which is enough as it is used only during this call.
    parsed.outcomes = listOf(value, "outcomes", "webauthn",
                             [&keys](const json& entry, const std::string& where) { return outcome(entry, where, keys); });
    return parsed;
}

void applySecurityKeys(const std::vector<ProfileSecurityKey>& keys)
{
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The key goes first, since the credentials below are added under its name.
        qvsim::addSecurityKey(keys[i].key);
        for (std::size_t j = 0; j < keys[i].credentials.size(); ++j) {
            try {
                qvsim::addSecurityKeyCredential(keys[i].key.name, keys[i].credentials[j]);
            } catch (const std::invalid_argument& e) {
                // Only std::invalid_argument is turned into a ProfileError, with both indexes in
                // its path; other exceptions pass through. Keys and credentials added before the
                // failure are not taken back here.
                refuse("security_keys[" + std::to_string(i) + "].credentials[" + std::to_string(j) + "]", e.what());
            }
        }
    }
}

void applyWebAuthn(const ProfileWebAuthn& webAuthn)
{
    if (webAuthn.apiVersion) qvsim::setWebAuthnApiVersion(*webAuthn.apiVersion);
    // Called even when the profile lists no outcomes, then with an empty list.
    qvsim::scriptWebAuthnOutcomes(webAuthn.outcomes);
}

}  // namespace qvlogonui
