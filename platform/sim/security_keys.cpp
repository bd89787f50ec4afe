// The software security keys' registry and the tests' controls (platform/sim/security_keys.h).
#include "platform/sim/security_keys.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/sim/machine_state.h"
#include "platform/sim/security_key_state.h"

namespace qvsim::detail::keys {
namespace {

// Keeps the one registry of software security keys and the functions with which tests add, plug,
// touch and inspect them. A control takes the registry's mutex, looks the key up by name and reads
// or changes its KeyState; threads at work on a request see the change through that shared state,
// and the condition variable wakes those that wait. Power changes go through powerUp and
// powerDown, which count the generation up and drop what a key holds only for a session; powerDown
// also ends the pending request. The map of names and the plug order change under the same lock,
// so a name in the order is also in the map.
constexpr unsigned kDefaultMaxPinTries = 8;
constexpr std::size_t kPinTokenBytes = 32;
constexpr std::size_t kRandomCredentialIdBytes = 32;

// A reset removes every key; handles and requests on them end.
const ResetHook removeEveryKey([] {
    // Runs powerDown before the map is cleared, so that pending requests are marked as ended while
    // their keys can still be reached. Whoever else shares a KeyState keeps it alive after the
    // clear and finds `removed` set. The count of open handles is left alone.
    Keys& k = keys();
    {
        std::lock_guard lock(k.mutex);
        for (auto& [name, key] : k.byName) {
            powerDown(*key);
            key->removed = true;
        }
        k.byName.clear();
        k.plugOrder.clear();
    }
    k.changed.notify_all();
});

// Waiters read the clock again after every change a test makes.
const SteadyClockListener wakeWaiters([] {
    Keys& k = keys();
    {
        std::lock_guard lock(k.mutex);
    }  // a waiter between its reading and its wait is now waiting
    k.changed.notify_all();
});

// What a key holds only while it has power: a getAssertion's list, the selected applet and the
// APDUs under way, touches kept for the next request.
void forgetSession(KeyState& key)
{
    key.next.reset();
    key.appletSelected = false;
    key.chainedApdu.clear();
    key.unsentResponse.clear();
    key.answeringEndlessly = false;
    key.storedTouches = 0;
    keys().changed.notify_all();
}

// The reference outlives the local shared_ptr because the map owns the key too. It is good only
// while the caller holds the mutex, since a reset may drop the map's share as soon as the lock is
// free.
KeyState& requireKey(const std::string& name)
{
    auto key = findKey(name);
    if (!key) throw std::invalid_argument("no security key named '" + name + "'");
    return *key;
}

KeyState& requireUsbKey(const std::string& name)
{
    KeyState& key = requireKey(name);
    if (key.transport != SecurityKeyTransport::Usb)
        throw std::invalid_argument("the security key '" + name + "' is a card, not a USB key");
    return key;
}

}  // namespace

Keys& keys()
{
    // Never destroyed: handles closed after the static objects still find it.
    static Keys* state = new Keys;
    return *state;
}

// Takes no lock itself: the mutex is not recursive, and the callers hold it already.
std::shared_ptr<KeyState> findKey(const std::string& name)
{
    Keys& k = keys();
    const auto found = k.byName.find(name);
    return found == k.byName.end() ? nullptr : found->second;
}

// Both the relying party and the id must match, so an id stored for another rpId is not found. The
// pointer goes into the credentials vector, and adding a credential may move the elements and
// leave it dangling.
const Credential* KeyState::findCredential(const std::string& rpId, const Bytes& id) const
{
    for (const Credential& credential : credentials)
        if (credential.rpId == rpId && credential.id == id) return &credential;
    return nullptr;
}

Credential* KeyState::findCredential(const std::string& rpId, const Bytes& id)
{
    // std::as_const selects the const overload; without it this function would call itself for
    // ever. Casting the const away again is allowed because the key is not const here.
    return const_cast<Credential*>(std::as_const(*this).findCredential(rpId, id));
}

// The new key agreement and token make those a client got before the power-up useless. Only the
// count of wrong PINs in a row returns to 0: `pinTries` stays as it was, so replugging gives no
// tries back.
void powerUp(KeyState& key)
{
    key.powered = true;
    ++key.generation;
    key.keyAgreement = P256Key::generate();
    key.pinToken = randomBytes(kPinTokenBytes);
    key.wrongPinsInARow = 0;
    key.channels.clear();
    forgetSession(key);
}

void powerDown(KeyState& key)
{
    key.powered = false;
    // Counted on the way down as well as up: a key added plugged in has generation 1, unplugged 2,
    // plugged in again 3, so a handle that noted 1 matches neither later state.
    ++key.generation;
    if (key.pending) {
        Request& request = *key.pending;
        // The thread working on the request may share it and still looks at it after `pending` is
        // reset, so the end is written into the request itself and not only shown by the empty
        // pointer.
        request.ended = true;
        request.waiting = false;
        SecurityKeyRequest& record = key.records[request.record];
        // A request that has its status already keeps the record of how its presence ended; only
        // an unanswered one is marked as ended.
        if (!record.status) record.presence = SecurityKeyPresenceEnd::Ended;
        key.pending.reset();
    }
    // Comes last because it also notifies: waiters then find the request ended and the power off.
    forgetSession(key);
}

std::vector<PluggedUsbKey> pluggedUsbKeyDetails()
{
    Keys& k = keys();
    std::lock_guard lock(k.mutex);
    std::vector<PluggedUsbKey> plugged;
    for (const auto& name : k.plugOrder) {
        // Used without a null check, which holds only as long as every name in the plug order is
        // in the map.
        const auto key = findKey(name);
        plugged.push_back({name, key->manufacturer, key->product});
    }
    return plugged;
}

}  // namespace qvsim::detail::keys

namespace qvsim {

using detail::keys::Bytes;
using detail::keys::keys;
using detail::keys::KeyState;

void addSecurityKey(const SecurityKey& spec)
{
    if (spec.name.empty()) throw std::invalid_argument("a security key needs a name");
    if (spec.pinState == SecurityKeyPin::Set && spec.pin.empty())
        throw std::invalid_argument("the security key '" + spec.name + "' has an empty PIN");
    auto key = std::make_shared<KeyState>();
    key->name = spec.name;
    key->transport = spec.transport;
    key->fido2 = spec.fido2;
    key->versions = spec.versions;
    key->extensions = spec.extensions;
    key->pinState = spec.pinState;
    // The maximum is never below the tries asked for: 3 tries give a maximum of 8 with 3 left, 10
    // tries give a maximum of 10 with 10 left. Without a PIN set, the tries start at the maximum
    // and `spec.pinTries` counts only towards that maximum.
    key->maxPinTries = std::max(detail::keys::kDefaultMaxPinTries, spec.pinTries);
    key->pinTries = spec.pinState == SecurityKeyPin::Set ? spec.pinTries : key->maxPinTries;
    if (spec.pinState == SecurityKeyPin::Set) {
        key->pinHash = detail::keys::pinHash(spec.pin).bytes;
    }
    key->presence = spec.presence;
    key->presenceTimeout = spec.presenceTimeout;
    key->manufacturer = spec.manufacturer;
    key->product = spec.product;
    // A card or an unplugged key does not pass through powerUp here, so it gets its first key
    // agreement and token now. For a key added plugged in, powerUp replaces both.
    key->keyAgreement = detail::keys::P256Key::generate();
    key->pinToken = detail::keys::randomBytes(detail::keys::kPinTokenBytes);

    auto& k = keys();
    std::lock_guard lock(k.mutex);
    // Checked under the lock that also covers the insertion, so of two threads adding the same
    // name one throws. Nothing shared has changed by then, and a refused key leaves no trace in
    // the plug order.
    if (k.byName.count(spec.name) != 0)
        throw std::invalid_argument("a security key named '" + spec.name + "' exists already");
    if (spec.transport == SecurityKeyTransport::Usb && spec.plugged) {
        detail::keys::powerUp(*key);
        k.plugOrder.push_back(spec.name);
    }
    k.byName.emplace(spec.name, std::move(key));
}

void plugSecurityKey(const std::string& name)
{
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    KeyState& key = detail::keys::requireUsbKey(name);
    // Throws before anything changes, which keeps a name from standing in the plug order twice.
    if (key.powered) throw std::invalid_argument("the security key '" + name + "' is plugged in");
    detail::keys::powerUp(key);
    k.plugOrder.push_back(name);
}

void unplugSecurityKey(const std::string& name)
{
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    KeyState& key = detail::keys::requireUsbKey(name);
    if (!key.powered)
        throw std::invalid_argument("the security key '" + name + "' is not plugged in");
    // The KeyState stays in the map, so credentials, PIN tries, records and injected statuses
    // survive until the key is plugged in again.
    detail::keys::powerDown(key);
    std::erase(k.plugOrder, name);
}

bool touchSecurityKey(const std::string& name)
{
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    KeyState& key = detail::keys::requireKey(name);
    // A waiting request takes one touch. If a second comes before the waiting thread has run,
    // `touched` is set already, so the second is stored: the calls return true, then false, and
    // `storedTouches` is 1. Under `Never` a touch is stored too.
    if (key.pending && key.pending->waiting && !key.pending->touched &&
        key.presence != SecurityKeyPresence::Never) {
        key.pending->touched = true;
        k.changed.notify_all();
        return true;
    }
    ++key.storedTouches;
    return false;
}

void setSecurityKeyPresence(const std::string& name, SecurityKeyPresence presence)
{
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    detail::keys::requireKey(name).presence = presence;
    // Wakes a request that waits under the old policy, so that it looks at the new one.
    k.changed.notify_all();
}

void setSecurityKeyPresenceTimeout(const std::string& name, std::chrono::milliseconds timeout)
{
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    detail::keys::requireKey(name).presenceTimeout = timeout;
}

AddedSecurityKeyCredential addSecurityKeyCredential(const std::string& name,
                                                    const SecurityKeyCredential& spec)
{
    // The private key is made or parsed before the lock is taken, so a bad PEM throws without
    // touching the key and the work holds up no other thread.
    std::optional<detail::keys::P256Key> privateKey;
    if (spec.privateKeyPem.empty()) {
        privateKey = detail::keys::P256Key::generate();
    } else {
        privateKey = detail::keys::P256Key::fromPrivatePem(spec.privateKeyPem);
        if (!privateKey)
            throw std::invalid_argument("the credential's key is no P-256 private key");
    }
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    KeyState& key = detail::keys::requireKey(name);
    Bytes id = spec.id;
    // Compares ids over all relying parties, so one id cannot be added twice to a key even under
    // different rpIds.
    const auto held = [&key](const Bytes& candidate) {
        return std::any_of(key.credentials.begin(), key.credentials.end(),
                           [&](const auto& c) { return c.id == candidate; });
    };
    if (id.empty()) {
        // Draws again in the unlikely case that the random id is taken; an id given by the caller
        // is refused instead.
        do id = detail::keys::randomBytes(detail::keys::kRandomCredentialIdBytes);
        while (held(id));
    } else if (held(id)) {
        throw std::invalid_argument("the security key '" + name + "' holds that credential id");
    }
    key.credentials.push_back(
        {spec.rpId, id, *privateKey, spec.userId, spec.userName, spec.resident, spec.signCount});
    return {id, privateKey->publicKeyPem()};
}

std::vector<StoredSecurityKeyCredential> securityKeyCredentials(const std::string& name)
{
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    std::vector<StoredSecurityKeyCredential> stored;
    for (const auto& c : detail::keys::requireKey(name).credentials)
        stored.push_back({c.rpId, c.id, c.userId, c.userName, c.resident, c.signCount});
    return stored;
}

std::optional<unsigned> securityKeyPinTries(const std::string& name)
{
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    const KeyState& key = detail::keys::requireKey(name);
    // Tells a key without a PIN (no value) from one whose PIN is blocked (0).
    if (!key.pinSet()) return std::nullopt;
    return key.pinTries;
}

void injectSecurityKeyStatus(const std::string& name, std::uint8_t command, std::uint8_t status,
                             int times)
{
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    KeyState& key = detail::keys::requireKey(name);
    if (times <= 0)
        key.injections.erase(command);
    else
        key.injections[command] = {status, times};
}

void dropSecurityKeyAnswerMembers(const std::string& name, std::uint8_t command,
                                  std::vector<std::int64_t> members, int times)
{
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    KeyState& key = detail::keys::requireKey(name);
    if (times <= 0)
        key.omissions.erase(command);
    else
        key.omissions[command] = {std::move(members), times};
}

void setSecurityKeyEndlessApduAnswer(const std::string& name, std::uint8_t command, bool endless)
{
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    KeyState& key = detail::keys::requireKey(name);
    if (endless)
        key.endlessApduCommands.insert(command);
    else
        key.endlessApduCommands.erase(command);
}

std::vector<SecurityKeyRequest> securityKeyRequests(const std::string& name)
{
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    return detail::keys::requireKey(name).records;
}

std::size_t securityKeyCancels(const std::string& name)
{
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    return detail::keys::requireKey(name).cancels;
}

std::size_t openSecurityKeyHandles()
{
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    return k.openHandles;
}

std::size_t securityKeyRequestsWaiting()
{
    auto& k = keys();
    std::lock_guard lock(k.mutex);
    std::size_t waiting = 0;
    for (const auto& [name, key] : k.byName)
        if (key->pending && key->pending->waiting) ++waiting;
    return waiting;
}

bool waitUntilSecurityKeyWaits(const std::string& name, std::chrono::milliseconds timeout)
{
    auto& k = keys();
    std::unique_lock lock(k.mutex);
    detail::keys::requireKey(name);
    // The time-out runs in real time, not on the machine's steady clock, so a test that holds that
    // clock still gets its answer. The predicate is checked first, so a request already waiting
    // returns true at once.
    return k.changed.wait_for(lock, timeout, [&] {
        // Looked up afresh at each wake-up, because a reset may remove the key while the lock is
        // released. A missing key counts as not waiting, and the wait goes on to the time-out.
        const auto key = detail::keys::findKey(name);
        return key && key->pending && key->pending->waiting;
    });
}

}  // namespace qvsim
