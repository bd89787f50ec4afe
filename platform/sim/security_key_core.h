// What the machine's other services ask of its software security keys (platform/sim/security_keys.h
// holds the tests' controls): the smart-card service hands a key that is the card of a reader its
// APDUs, and the WebAuthn service's dialog asks a key for an assertion. Each call runs the key's
// work on the caller's thread, its wait for presence included (on the machine's steady clock).
// Every function is thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvsim::keys {

// Whether the machine has a key of that name (plugged or not, USB or card).
bool exists(const std::string& key);

// The names of the USB keys now plugged in, in plug order.
std::vector<std::string> pluggedUsbKeys();

// The key, the card of a reader, entered the reader's field (its card was inserted) or left it
// (removed): entering starts it afresh, with no applet selected and a PIN that three wrong tries in
// a row had blocked until then usable again; leaving ends the request it is working on.
void enteredField(const std::string& key);
void leftField(const std::string& key);

// One command APDU to the key's ISO 7816-4 front end; the answer is the response data followed by
// SW1 SW2. nullopt when the machine has no key of that name; 6F 00 from a key that is not in a
// reader's field (a USB key, or a card not inserted).
std::optional<std::vector<std::uint8_t>> transmitApdu(const std::string& key,
                                                      const std::vector<std::uint8_t>& command);

// An assertion as the key's getAssertion made it.
struct Assertion {
    std::vector<std::uint8_t> credentialId;
    std::vector<std::uint8_t> authenticatorData;
    std::vector<std::uint8_t> signature;  // DER ES256
    std::vector<std::uint8_t> userId;     // empty for a credential that is not resident
};

// A getAssertion on the key's CTAP2 core for the WebAuthn service: the key's presence rules apply;
// with `pin` the request carries a valid PIN token made from it (a wrong PIN counts against the
// key's tries) and asks for user verification. Answers the CTAP2 status (0: `out` is filled; 0x2E:
// no credential of the allow list, or none resident for an empty list; 0x2F: the presence time-out
// passed, or the key is neither plugged in nor in a reader's field, or went away meanwhile), -1 when
// the machine has no key of that name.
int getAssertion(const std::string& key, const std::string& rpId,
                 const std::array<std::uint8_t, 32>& clientDataHash,
                 const std::vector<std::vector<std::uint8_t>>& allowList,
                 const std::optional<std::string>& pin, Assertion& out);

}  // namespace qvsim::keys
