// Internal state of the software security keys, shared by their controls
// (platform/sim/security_keys.cpp), their CTAP2 core and their three front ends (USB, APDU, the
// WebAuthn service's direct calls).
//
// One mutex guards every key: a key's work is short, and its only long wait, for presence, waits
// on the condition variable with the mutex released.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/security_key_crypto.h"
#include "platform/sim/security_keys.h"

namespace qvsim::detail::keys {

struct Credential {
    std::string rpId;
    Bytes id;
    P256Key key;
    Bytes userId;
    std::string userName;
    bool resident = false;
    std::uint32_t signCount = 0;
};

// What getNextAssertion goes on with after a getAssertion that found several credentials.
struct NextAssertions {
    std::vector<Bytes> ids;  // the credentials still to give, in order
    std::string rpId;
    Bytes clientDataHash;
    std::uint8_t flags = 0;
};

// A CTAP2 request on its way through a key: received, perhaps waiting for presence, answered.
struct Request {
    SecurityKeyFrontEnd frontEnd = SecurityKeyFrontEnd::Usb;
    Bytes message;           // the command byte, then its CBOR parameters
    std::size_t record = 0;  // the index of its record in the key's records
    // USB: the handle and channel it came on, where its answer goes.
    const void* owner = nullptr;
    std::array<std::uint8_t, 4> channel{};

    bool started = false;  // its command has been looked at
    bool running = false;  // a thread is working on it
    bool waiting = false;  // waiting for presence now
    bool touched = false;
    bool cancelled = false;
    bool ended = false;                            // ended without an answer
    std::optional<std::int64_t> presenceDeadline;  // steady clock
    // The rest of the command's work once presence is given; answers status and CBOR.
    std::function<Bytes()> afterPresence;
    std::optional<Bytes> answer;  // status byte, then CBOR
};

struct Injection {
    std::uint8_t status = 0;
    int remaining = 0;
};

// Members a command's successful answers leave out, and for how many answers.
struct Omission {
    std::vector<std::int64_t> members;
    int remaining = 0;
};

struct KeyState {
    // As the test made it (the PIN replaced by its hash).
    std::string name;
    SecurityKeyTransport transport = SecurityKeyTransport::Usb;
    bool fido2 = true;
    std::vector<std::string> versions;
    std::vector<std::string> extensions;
    SecurityKeyPin pinState = SecurityKeyPin::Unsupported;
    Bytes pinHash;  // the first 16 bytes of SHA-256 of the PIN
    unsigned pinTries = 0;
    unsigned maxPinTries = 8;
    SecurityKeyPresence presence = SecurityKeyPresence::Touch;
    std::chrono::milliseconds presenceTimeout{0};
    std::string manufacturer;
    std::string product;

    std::vector<Credential> credentials;

    // Power: a USB key plugged in, a card in a reader's field. Each power-up and power-down
    // counts, so that handles opened before know they are stale.
    bool powered = false;
    bool removed = false;  // by qvsim::reset(): every handle and request on it ends
    std::uint64_t generation = 0;

    // Reset at every power-up.
    std::optional<P256Key> keyAgreement;
    Bytes pinToken;
    int wrongPinsInARow = 0;
    std::optional<NextAssertions> next;
    std::uint32_t lastChannel = 0;
    std::set<std::uint32_t> channels;
    bool appletSelected = false;
    Bytes chainedApdu;     // CTAP data of chained APDUs so far
    Bytes unsentResponse;  // what GET RESPONSE still has to give
    std::set<std::uint8_t> endlessApduCommands;  // CTAP2 commands whose APDU answer never ends
    bool answeringEndlessly = false;             // GET RESPONSE announces more for ever
    std::size_t storedTouches = 0;

    std::shared_ptr<Request> pending;  // the one request the key works on
    std::map<std::uint8_t, Injection> injections;
    std::map<std::uint8_t, Omission> omissions;
    std::vector<SecurityKeyRequest> records;
    std::size_t cancels = 0;

    bool reachable() const { return powered && !removed; }
    bool pinSet() const { return pinState == SecurityKeyPin::Set; }
    const Credential* findCredential(const std::string& rpId, const Bytes& id) const;
    Credential* findCredential(const std::string& rpId, const Bytes& id);
};

struct Keys {
    std::mutex mutex;                 // guards every key and everything below
    std::condition_variable changed;  // a request, presence, power or the steady clock changed
    std::map<std::string, std::shared_ptr<KeyState>> byName;
    std::vector<std::string> plugOrder;  // the USB keys plugged in, in order
    std::size_t openHandles = 0;
};

Keys& keys();

// The key of that name; null when there is none. Call with the mutex held.
std::shared_ptr<KeyState> findKey(const std::string& name);

// Starts the key afresh: new key agreement and PIN token, nothing selected, no channel, no touch
// kept, the PIN usable again after three wrong tries in a row. Call with the mutex held.
void powerUp(KeyState& key);
// Ends the request the key works on and every handle opened on it. Call with the mutex held.
void powerDown(KeyState& key);

// The machine's steady clock, nanoseconds.
std::int64_t steadyNow();

// Waits on Keys::changed until notified, the steady clock reaches `deadline`, or at most a
// second of real time went by (so that a change of the clock a listener missed is still seen).
void waitUntil(std::unique_lock<std::mutex>& lock, std::optional<std::int64_t> deadline);

// A new request of `frontEnd` on the key, recorded; it becomes the key's pending request.
std::shared_ptr<Request> beginRequest(KeyState& key, SecurityKeyFrontEnd frontEnd, Bytes message);

// Works on the request on the caller's thread, waiting for presence as it must (the lock is
// released while it waits): true once the request has its answer; false when it ended without
// one, or when the steady clock reached `readDeadline` first (it then goes on at the next call).
bool runRequest(std::unique_lock<std::mutex>& lock, KeyState& key,
                const std::shared_ptr<Request>& request,
                std::optional<std::int64_t> readDeadline = std::nullopt);

// A USB key plugged in, as the device manifest lists it.
struct PluggedUsbKey {
    std::string name;
    std::string manufacturer;
    std::string product;
};
std::vector<PluggedUsbKey> pluggedUsbKeyDetails();

}  // namespace qvsim::detail::keys
