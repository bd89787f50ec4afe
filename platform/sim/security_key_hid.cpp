// CTAPHID over 64-byte reports: a message is an initialisation report (channel, command with its
// top bit set, length, 57 bytes) and continuation reports (channel, sequence 0..127, 59 bytes).
#include "platform/sim/security_key_hid.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <set>

#include "platform/sim/security_key_state.h"

namespace qvsim::detail::keys {
namespace {

// Moves CTAPHID messages between libfido2's device callbacks and a key's requests. hidWrite passes
// one report to write(), which answers it at once or gathers it in the handle's `incoming`; a
// complete message goes to dispatch(). Answers, errors included, are queued on the handle as
// finished reports, and hidRead hands out one per call. A CBOR message merely becomes the key's
// pending request when written; reading from the same handle carries it out. Handles, channels and
// the pending request are shared state, so the entry points take the keys' mutex first and the
// helpers expect it held.
constexpr std::size_t kReportBytes = 64;
constexpr std::size_t kInitDataBytes = kReportBytes - 7;
constexpr std::size_t kContinuationDataBytes = kReportBytes - 5;
// 57 + 128 * 59 = 7609 bytes. Sequence numbers stop at 127 because the top bit of the same byte
// marks an initialisation report.
constexpr std::size_t kLargestMessage = kInitDataBytes + 128 * kContinuationDataBytes;
constexpr std::uint8_t kInitFrame = 0x80;

constexpr std::uint8_t kPing = 0x01;
constexpr std::uint8_t kInit = 0x06;
constexpr std::uint8_t kWink = 0x08;
constexpr std::uint8_t kCbor = 0x10;
constexpr std::uint8_t kCancel = 0x11;
constexpr std::uint8_t kError = 0x3F;

constexpr std::uint8_t kErrorInvalidCommand = 0x01;
constexpr std::uint8_t kErrorInvalidLength = 0x03;
constexpr std::uint8_t kErrorInvalidSequence = 0x04;
constexpr std::uint8_t kErrorChannelBusy = 0x06;
constexpr std::uint8_t kErrorInvalidChannel = 0x0B;

constexpr std::uint32_t kBroadcast = 0xFFFFFFFF;
constexpr std::size_t kNonceBytes = 8;
constexpr std::uint8_t kProtocolVersion = 2;
constexpr std::uint8_t kCapabilityWink = 0x01;
constexpr std::uint8_t kCapabilityCbor = 0x04;

using Report = std::array<std::uint8_t, kReportBytes>;
using Channel = std::array<std::uint8_t, 4>;

// A message arriving in several reports.
struct Incoming {
    Channel channel{};
    std::uint8_t command = 0;
    // The announced total. `data` grows towards it and cannot pass it, since padding in the last
    // report is cut off.
    std::size_t length = 0;
    Bytes data;
    std::uint8_t nextSequence = 0;
};

// What libfido2 holds as an opaque pointer, made by hidOpen and deleted by hidClose. The shared
// pointer keeps the key's state alive while the handle is open. There is room for one
// half-received message per handle, not one per channel.
struct HidHandle {
    std::shared_ptr<KeyState> key;
    std::uint64_t generation = 0;  // the key's power-up it was opened in
    std::deque<Report> reports;    // answers not read yet
    std::optional<Incoming> incoming;
};

// The handles handed out and not closed. Guarded by the keys' mutex; never destroyed, like it.
std::set<const HidHandle*>& liveHandles()
{
    static auto* handles = new std::set<const HidHandle*>;
    return *handles;
}

// The live handle behind a pointer libfido2 passes back; null for any other.
HidHandle* handleOf(void* pointer)
{
    // The lookup compares the pointer's value without dereferencing it, so a pointer that is not
    // in the set yields null.
    auto* handle = static_cast<HidHandle*>(pointer);
    return liveHandles().count(handle) != 0 ? handle : nullptr;
}

// Being reachable is not enough: a handle opened in generation 3 stays dead when the key is back
// in generation 4, and the caller has to open a new one.
bool alive(const HidHandle& handle)
{
    return handle.key->reachable() && handle.generation == handle.key->generation;
}

std::uint32_t channelNumber(const Channel& channel)
{
    // Big-endian, so the bytes 00 00 01 02 are channel 258.
    return static_cast<std::uint32_t>(channel[0]) << 24 |
           static_cast<std::uint32_t>(channel[1]) << 16 |
           static_cast<std::uint32_t>(channel[2]) << 8 | channel[3];
}

// Splits a message into reports. A 100-byte payload gives an initialisation report with length
// bytes 00 64 and 57 bytes of data, then continuation 0 with the other 43; the rest of that report
// stays zero. An empty payload still gives one report.
void queueMessage(HidHandle& handle, const Channel& channel, std::uint8_t command,
                  const Bytes& payload)
{
    Report report{};
    std::copy(channel.begin(), channel.end(), report.begin());
    report[4] = kInitFrame | command;
    report[5] = static_cast<std::uint8_t>(payload.size() >> 8);
    report[6] = static_cast<std::uint8_t>(payload.size());
    std::size_t sent = std::min(payload.size(), kInitDataBytes);
    std::copy_n(payload.begin(), sent, report.begin() + 7);
    handle.reports.push_back(report);
    for (std::uint8_t sequence = 0; sent < payload.size(); ++sequence) {
        Report continuation{};
        std::copy(channel.begin(), channel.end(), continuation.begin());
        continuation[4] = sequence;
        const std::size_t part = std::min(payload.size() - sent, kContinuationDataBytes);
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(sent), part,
                    continuation.begin() + 5);
        handle.reports.push_back(continuation);
        sent += part;
    }
    // Wakes a read that sleeps in waitUntil on another thread, so that it finds the new reports.
    keys().changed.notify_all();
}

void queueError(HidHandle& handle, const Channel& channel, std::uint8_t error)
{
    queueMessage(handle, channel, kError, Bytes{error});
}

// INIT: on the broadcast channel it opens a new channel; on an open one it answers that channel.
void init(HidHandle& handle, const Channel& channel, const Incoming& message)
{
    KeyState& key = *handle.key;
    // The exact length matters below: 8 bytes fit in the first report, so `data` holds the whole
    // nonce when it is copied.
    if (message.length != kNonceBytes) return queueError(handle, channel, kErrorInvalidLength);
    std::uint32_t given = channelNumber(channel);
    if (given == kBroadcast) {
        // Channels belong to the key, not the handle, so a number is unique across the key's
        // handles. After 0xFFFFFFFE the count skips the broadcast number and 0 and goes on at 1,
        // or at the next number not in use.
        do given = ++key.lastChannel;
        while (given == 0 || given == kBroadcast || key.channels.count(given) != 0);
        key.channels.insert(given);
    } else if (key.channels.count(given) == 0) {
        return queueError(handle, channel, kErrorInvalidChannel);
    }
    Bytes payload(message.data.begin(), message.data.begin() + kNonceBytes);
    for (int shift = 24; shift >= 0; shift -= 8)
        payload.push_back(static_cast<std::uint8_t>(given >> shift));
    // The payload is 17 bytes: nonce 8, channel 4, protocol version 1, device version 3 and
    // capabilities 1. The nonce lets the caller tell its own answer from others on the broadcast
    // channel.
    payload.insert(payload.end(), {kProtocolVersion, 1, 0, 0});
    // The CBOR capability has to agree with dispatch(), which refuses CBOR on a key without FIDO2.
    payload.push_back(key.fido2 ? kCapabilityCbor | kCapabilityWink : kCapabilityWink);
    // The answer goes out on the channel the INIT came in on; a new channel's number is found in
    // the payload alone.
    queueMessage(handle, channel, kInit, payload);
}

// Takes complete messages other than INIT and CANCEL, which write() handles itself. The message
// comes by value so that its data can be moved into the request.
void dispatch(HidHandle& handle, Incoming message)
{
    KeyState& key = *handle.key;
    switch (message.command) {
        case kPing:
            return queueMessage(handle, message.channel, kPing, message.data);
        case kWink:
            return queueMessage(handle, message.channel, kWink, {});
        case kCbor: {
            if (!key.fido2) return queueError(handle, message.channel, kErrorInvalidCommand);
            // write() tested this when the message began, but another handle may have started a
            // request while the continuations were still arriving.
            if (key.pending) return queueError(handle, message.channel, kErrorChannelBusy);
            auto request = beginRequest(key, SecurityKeyFrontEnd::Usb, std::move(message.data));
            // The owner decides whose reads run the request and whose close ends it; the channel
            // is where the answer goes and what a CANCEL has to match.
            request->owner = &handle;
            request->channel = message.channel;
            keys().changed.notify_all();
            return;
        }
        default:
            return queueError(handle, message.channel, kErrorInvalidCommand);
    }
}

// Marks the request and queues nothing itself: runRequest sees the mark and produces the cancelled
// answer. The call is counted even when there is nothing to cancel, and a CANCEL from another
// channel leaves the request alone.
void cancel(KeyState& key, const Channel& channel)
{
    ++key.cancels;
    if (!key.pending || key.pending->frontEnd != SecurityKeyFrontEnd::Usb ||
        key.pending->channel != channel)
        return;
    key.pending->cancelled = true;
    key.records[key.pending->record].cancelled = true;
    keys().changed.notify_all();
}

// Handles one report of exactly 64 bytes, a size hidWrite has checked. Protocol errors are queued
// as ERROR messages for the next read and do not make the write fail.
void write(HidHandle& handle, const std::uint8_t* report)
{
    KeyState& key = *handle.key;
    Channel channel{};
    std::copy_n(report, channel.size(), channel.begin());
    const std::uint32_t number = channelNumber(channel);

    if ((report[4] & kInitFrame) != 0) {
        Incoming message;
        message.channel = channel;
        message.command = report[4] & ~kInitFrame;
        message.length = static_cast<std::size_t>(report[5]) << 8 | report[6];
        message.data.assign(report + 7, report + 7 + std::min(message.length, kInitDataBytes));
        // INIT comes before the channel check because it is how a caller gets a channel. It also
        // drops a message half received on the same channel, which lets a caller start afresh.
        if (message.command == kInit) {
            if (handle.incoming && handle.incoming->channel == channel) handle.incoming.reset();
            return init(handle, channel, message);
        }
        if (number == kBroadcast || key.channels.count(number) == 0)
            return queueError(handle, channel, kErrorInvalidChannel);
        // CANCEL has to come before the busy check, as it is meant for the time when a request is
        // pending.
        if (message.command == kCancel) return cancel(key, channel);
        if (key.pending) return queueError(handle, channel, kErrorChannelBusy);
        if (message.length > kLargestMessage)
            return queueError(handle, channel, kErrorInvalidLength);
        handle.incoming = std::move(message);
    } else {
        // A continuation nobody began is dropped, as CTAPHID asks.
        if (!handle.incoming || handle.incoming->channel != channel) return;
        Incoming& incoming = *handle.incoming;
        // A gap or repeat gives up the whole message. Its remaining continuations then find no
        // `incoming` and are dropped above.
        if (report[4] != incoming.nextSequence) {
            handle.incoming.reset();
            return queueError(handle, channel, kErrorInvalidSequence);
        }
        ++incoming.nextSequence;
        // For a message of 100 bytes, 57 are already here, so min(43, 59) takes 43 and leaves the
        // padding.
        const std::size_t part =
            std::min(incoming.length - incoming.data.size(), kContinuationDataBytes);
        incoming.data.insert(incoming.data.end(), report + 5, report + 5 + part);
    }
    // Reached from both branches: a message of up to 57 bytes, an empty one included, is complete
    // with its first report.
    if (handle.incoming && handle.incoming->data.size() == handle.incoming->length) {
        Incoming complete = std::move(*handle.incoming);
        handle.incoming.reset();
        dispatch(handle, std::move(complete));
    }
}

}  // namespace

// Returns null for any failure. Exceptions are caught here and in the reads and writes because the
// caller is C code, which they must not unwind through.
void* hidOpen(const char* path)
{
    try {
        const std::size_t prefix = std::strlen(kHidPathPrefix);
        if (path == nullptr || std::strncmp(path, kHidPathPrefix, prefix) != 0) return nullptr;
        Keys& k = keys();
        std::lock_guard lock(k.mutex);
        const auto key = findKey(path + prefix);
        if (!key || key->transport != SecurityKeyTransport::Usb || !key->reachable())
            return nullptr;
        auto* handle = new HidHandle{key, key->generation, {}, {}};
        liveHandles().insert(handle);
        ++k.openHandles;
        return handle;
    } catch (...) {
        return nullptr;
    }
}

// An unknown or already closed pointer is ignored. A pending request of this handle ends with it,
// which frees the key for others; one belonging to another handle goes on.
void hidClose(void* pointer)
{
    Keys& k = keys();
    std::lock_guard lock(k.mutex);
    HidHandle* handle = handleOf(pointer);
    if (handle == nullptr) return;
    KeyState& key = *handle->key;
    if (key.pending && key.pending->owner == handle) {
        // A read inside runRequest on another thread has its own reference to the request and
        // stops when it sees this flag.
        key.pending->ended = true;
        key.pending->waiting = false;
        SecurityKeyRequest& record = key.records[key.pending->record];
        if (!record.status) record.presence = SecurityKeyPresenceEnd::Ended;
        key.pending.reset();
    }
    liveHandles().erase(handle);
    --k.openHandles;
    delete handle;
    k.changed.notify_all();
}

int hidWrite(void* pointer, const unsigned char* buffer, std::size_t length)
{
    // libfido2 puts the report id 0 before each 64-byte report.
    if (buffer == nullptr || length != kReportBytes + 1 || buffer[0] != 0) return -1;
    try {
        Keys& k = keys();
        std::lock_guard lock(k.mutex);
        HidHandle* handle = handleOf(pointer);
        if (handle == nullptr || !alive(*handle)) return -1;
        write(*handle, buffer + 1);
        // 65 on success, the report id included.
        return static_cast<int>(length);
    } catch (...) {
        return -1;
    }
}

int hidRead(void* pointer, unsigned char* buffer, std::size_t length, int ms)
{
    if (buffer == nullptr || length == 0) return -1;
    try {
        Keys& k = keys();
        std::unique_lock lock(k.mutex);
        HidHandle* handle = handleOf(pointer);
        if (handle == nullptr) return -1;
        std::optional<std::int64_t> deadline;
        // Widened before multiplying, since 5000 ms is already 5,000,000,000 ns. With `ms` 0 the
        // deadline is now, yet a queued report is still returned because the queue is looked at
        // first.
        if (ms >= 0) deadline = steadyNow() + static_cast<std::int64_t>(ms) * 1'000'000;
        for (;;) {
            if (!alive(*handle)) return -1;
            if (!handle->reports.empty()) {
                // A buffer under 64 bytes gets the start of the report, and the rest is lost with
                // the pop.
                const std::size_t copied = std::min(length, kReportBytes);
                std::memcpy(buffer, handle->reports.front().data(), copied);
                handle->reports.pop_front();
                return static_cast<int>(copied);
            }
            // A copy of the shared pointer, because completing the request clears the key's own.
            const auto request = handle->key->pending;
            // `running` keeps a second thread reading this handle from running the same request;
            // it waits for reports instead.
            if (request && request->owner == handle && !request->running) {
                request->running = true;
                const bool answered = runRequest(lock, *handle->key, request, deadline);
                request->running = false;
                if (answered) {
                    // The next turn of the loop returns the first report of the answer, and later
                    // reads fetch the others.
                    queueMessage(*handle, request->channel, kCbor, *request->answer);
                    continue;
                }
                return -1;
            }
            if (deadline && steadyNow() >= *deadline) return -1;
            waitUntil(lock, deadline);
        }
    } catch (...) {
        return -1;
    }
}

}  // namespace qvsim::detail::keys
