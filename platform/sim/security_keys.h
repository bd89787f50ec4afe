// Test controls of the machine's software FIDO2 security keys.
//
// A key is a CTAP2 authenticator of the stand-in's own, driven for real by libfido2 through three
// front ends: a USB key speaks CTAPHID over 64-byte reports to libfido2's I/O functions (the
// machine's USB keys are what libfido2's device manifest lists, as "qvsim-hid:<name>", see
// platform/fido_devices.cpp); a key that is the card of a reader answers ISO 7816-4 APDUs through
// the smart-card service; and the WebAuthn service's dialog asks a key for an assertion directly
// (platform/sim/security_key_core.h).
//
// A key has no thread of its own: a request's work, its wait for the user's presence included,
// runs on the thread that reads the answer, on the machine's steady clock, so a test that holds
// the clock holds the key. Presence: a USB key follows its presence policy (touch: given as soon
// as asked; wait: only a touch gives it; never: nothing does) within its presence time-out
// (CTAP2_ERR_USER_ACTION_TIMEOUT once it has passed); a card in a reader is in the field, and the
// tap is presence. A touch serves one request: the one waiting now, or else the next that asks.
//
// Initially (and after qvsim::reset()) the machine has no key; a reset removes every key, and the
// handles libfido2 still holds on them fail from then on. Nothing here keeps or logs a PIN: a key
// keeps the hash CTAP's PIN protocol compares. Every function is thread-safe; an unknown key name
// throws std::invalid_argument.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsim {

enum class SecurityKeyTransport {
    Usb,   // plugged into the machine; libfido2 finds it through the manifest
    Card,  // the card of a reader: inserted, it is in the reader's field
};

enum class SecurityKeyPin {
    Unsupported,  // no clientPin option at all
    NotSet,       // supports a PIN, none set
    Set,          // a PIN with its tries
};

enum class SecurityKeyPresence {
    Touch,  // presence is given as soon as a request asks for it
    Wait,   // only a touch gives presence
    Never,  // no presence: the request waits out the presence time-out
};

struct SecurityKey {
    std::string name;
    SecurityKeyTransport transport = SecurityKeyTransport::Usb;
    // False: a U2F-only key, whose CTAPHID INIT answer lacks the CBOR capability (libfido2 then
    // reports no FIDO2 device) and whose APDU front end knows no CTAP command.
    bool fido2 = true;
    // getInfo's versions; the applet's answer to SELECT follows them ("FIDO_2_1" when listed,
    // else "FIDO_2_0" when listed, else "U2F_V2").
    std::vector<std::string> versions{"FIDO_2_0"};
    std::vector<std::string> extensions{"hmac-secret"};
    SecurityKeyPin pinState = SecurityKeyPin::Unsupported;
    std::string pin{};      // with Set (UTF-8); the key keeps only its hash
    unsigned pinTries = 8;  // with Set: the tries left (0: blocked)
    SecurityKeyPresence presence = SecurityKeyPresence::Touch;
    // On the steady clock, from the moment a request begins to wait for presence; 0: no limit.
    std::chrono::milliseconds presenceTimeout{30'000};
    std::string manufacturer = "Quorvane Test";  // the manifest's texts
    std::string product = "Software Security Key";
    bool plugged = true;  // a USB key is plugged in as it is added
};

// Adds a key. A name that is empty or taken throws std::invalid_argument, and so does a PIN that
// is set but empty.
void addSecurityKey(const SecurityKey& key);

// Plugs a USB key in (it goes last in the plug order) or pulls it out. Pulling it out ends the
// request it works on and makes every handle opened on it fail; plugging it in starts it afresh
// (new PIN key agreement and token, a PIN that three wrong tries in a row had blocked usable
// again, no touch kept). A card key, plugging a plugged key or unplugging an unplugged one throws
// std::invalid_argument.
void plugSecurityKey(const std::string& key);
void unplugSecurityKey(const std::string& key);

// A touch: gives presence to the request of the key waiting for it now (true), or else is kept
// for the next request that asks (false). A request under the policy `Never` takes no touch.
bool touchSecurityKey(const std::string& key);

// Changes the presence policy (a request waiting now re-reads it) and the presence time-out (from
// the next request on).
void setSecurityKeyPresence(const std::string& key, SecurityKeyPresence presence);
void setSecurityKeyPresenceTimeout(const std::string& key, std::chrono::milliseconds timeout);

// A credential to put on a key.
struct SecurityKeyCredential {
    std::string rpId;
    std::vector<std::uint8_t> id{};  // empty: 32 random bytes
    std::string privateKeyPem{};     // an ES256 (P-256) private key; empty: a new random one
    std::vector<std::uint8_t> userId{};
    std::string userName{};
    bool resident = false;
    std::uint32_t signCount = 0;  // the counter before the first assertion
};

struct AddedSecurityKeyCredential {
    std::vector<std::uint8_t> id;
    std::string publicKeyPem;  // SubjectPublicKeyInfo PEM
};

// Puts a credential on the key. A key that is not a PEM P-256 private key, or an id the key
// holds already, throws std::invalid_argument.
AddedSecurityKeyCredential addSecurityKeyCredential(const std::string& key,
                                                    const SecurityKeyCredential& credential);

// A credential as the key holds it now (also those makeCredential made).
struct StoredSecurityKeyCredential {
    std::string rpId;
    std::vector<std::uint8_t> id;
    std::vector<std::uint8_t> userId;
    std::string userName;
    bool resident = false;
    std::uint32_t signCount = 0;
};
std::vector<StoredSecurityKeyCredential> securityKeyCredentials(const std::string& key);

// The PIN tries left (none for a key without a PIN set).
std::optional<unsigned> securityKeyPinTries(const std::string& key);

// The next `times` requests of the CTAP2 command `command` (0x01 makeCredential, 0x02
// getAssertion, 0x04 getInfo, 0x06 clientPIN, 0x08 getNextAssertion) are answered with the
// status `status` at once, whatever they ask.
void injectSecurityKeyStatus(const std::string& key, std::uint8_t command, std::uint8_t status,
                             int times = 1);

// The next `times` answers of the CTAP2 command `command` that succeed leave the members whose
// keys are `members` out of their CBOR map, as a faulty key would: a getAssertion (0x02) answer
// without its authenticator data (2) or its signature (3). A `times` of 0 or less clears it.
void dropSecurityKeyAnswerMembers(const std::string& key, std::uint8_t command,
                                  std::vector<std::int64_t> members, int times = 1);

// A card whose answer never ends: the key's APDU front end answers every request of the CTAP2
// command `command` with a part that announces more (61 XX), and every GET RESPONSE after it the
// same, for ever; `endless` false lets its answers end again. The key still does the request's
// work (its record shows the status it would have answered).
void setSecurityKeyEndlessApduAnswer(const std::string& key, std::uint8_t command, bool endless);

// ---- What tests read ----------------------------------------------------------------------------

enum class SecurityKeyFrontEnd { Usb, Apdu, Service };

// How a request's wait for presence ended.
enum class SecurityKeyPresenceEnd {
    NotAsked,   // the request needed none (or ended before it asked)
    Given,      // at once: the policy `Touch`, or a card in the field
    Touched,    // by a touch
    TimedOut,   // the presence time-out passed: CTAP2_ERR_USER_ACTION_TIMEOUT
    Cancelled,  // a CTAPHID CANCEL: CTAP2_ERR_KEEPALIVE_CANCEL
    Ended,      // no answer: the key was pulled out or removed, or its handle closed
};

// One CTAP2 request as the key received it.
struct SecurityKeyRequest {
    SecurityKeyFrontEnd frontEnd = SecurityKeyFrontEnd::Usb;
    std::uint8_t command = 0;                          // the CTAP2 command byte
    std::uint8_t subCommand = 0;                       // clientPIN's subcommand, else 0
    std::string rpId;                                  // makeCredential, getAssertion
    std::vector<std::vector<std::uint8_t>> allowList;  // getAssertion's credential ids, in order
    std::vector<std::uint8_t> clientDataHash;
    bool pinTokenUsed = false;  // carried a pinAuth made with the key's PIN token
    SecurityKeyPresenceEnd presence = SecurityKeyPresenceEnd::NotAsked;
    bool cancelled = false;              // a CTAPHID CANCEL reached it
    bool injected = false;               // answered with an injected status
    std::optional<std::uint8_t> status;  // the status answered; none without an answer (yet)
};

// Every request the key received since it was added, in order.
std::vector<SecurityKeyRequest> securityKeyRequests(const std::string& key);

// CTAPHID CANCEL commands the key received, whether or not a request was there to end.
std::size_t securityKeyCancels(const std::string& key);

// Handles libfido2 opened on the machine's keys and has not closed (through reset() too).
std::size_t openSecurityKeyHandles();

// Requests now waiting for presence, on every key.
std::size_t securityKeyRequestsWaiting();

// Waits until a request of `key` waits for presence, at most `timeout` of real time; false when
// none does.
bool waitUntilSecurityKeyWaits(const std::string& key,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qvsim
