// A request's way through a key, on the thread that reads its answer: the command's first look,
// then the wait for presence on the machine's steady clock, then the rest of its work.
#include <algorithm>
#include <exception>

#include "platform/sim/machine_state.h"
#include "platform/sim/security_key_ctap.h"

namespace qvsim::detail::keys {
namespace {

// However far its deadline, a waiter reads the steady clock again at least this often.
constexpr std::chrono::seconds kLongestWait{1};

// A successful answer of a command the test asked to leave members out of, without them.
void omitMembers(KeyState& key, std::uint8_t command, Bytes& answer)
{
    // An answer with an error status, or one whose body is not a map, returns early and does not
    // use up the omission's count.
    const auto omission = key.omissions.find(command);
    if (omission == key.omissions.end() || answer.empty() || answer[0] != status::kOk) return;
    auto body = cbor::decode(answer.data() + 1, answer.size() - 1);
    if (!body || body->type != cbor::Value::Type::Map) return;
    std::vector<cbor::Entry> kept;
    for (cbor::Entry& entry : body->entries) {
        // Members are named by integer key, so entries with any other kind of key are kept.
        const auto member = entry.key.asInteger();
        const auto& members = omission->second.members;
        if (!member || std::find(members.begin(), members.end(), *member) == members.end())
            kept.push_back(std::move(entry));
    }
    answer = answerWith(cbor::Value::map(std::move(kept)));
    // With `remaining` at 2, the second answer changed brings it to 0 and removes the omission.
    if (--omission->second.remaining <= 0) key.omissions.erase(omission);
}

// The common end of a request that gets an answer: it fills in the record, stores the answer and
// frees the key for the next request. The caller must hold its own reference, as clearing
// `pending` may drop another.
void complete(KeyState& key, Request& request, Bytes answer, SecurityKeyPresenceEnd presence)
{
    SecurityKeyRequest& record = key.records[request.record];
    // Done before the answer is stored, so the reader gets the reduced version; the status stays
    // kOk.
    omitMembers(key, record.command, answer);
    record.status = answer.empty() ? std::nullopt : std::optional<std::uint8_t>(answer[0]);
    record.presence = presence;
    request.answer = std::move(answer);
    request.waiting = false;
    if (key.pending.get() == &request) key.pending.reset();
    keys().changed.notify_all();
}

// How presence comes to the request now, if it does.
std::optional<SecurityKeyPresenceEnd> presenceNow(KeyState& key, Request& request)
{
    // A card counts as present as soon as it is asked, so stored touches and the presence setting
    // play no part.
    if (key.transport == SecurityKeyTransport::Card) return SecurityKeyPresenceEnd::Given;
    // A touch meant for this request comes first and leaves the stored ones for later requests.
    if (request.touched) return SecurityKeyPresenceEnd::Touched;
    switch (key.presence) {
        case SecurityKeyPresence::Touch:
            return SecurityKeyPresenceEnd::Given;
        case SecurityKeyPresence::Wait:
            if (key.storedTouches == 0) return std::nullopt;
            // The call uses up a stored touch, so it must be made only when the request will act
            // on the result.
            --key.storedTouches;
            return SecurityKeyPresenceEnd::Touched;
        case SecurityKeyPresence::Never:
            return std::nullopt;
    }
    return std::nullopt;
}

// The command's first look, or the status injected for it.
Prepared start(KeyState& key, Request& request)
{
    SecurityKeyRequest& record = key.records[request.record];
    // An injected status replaces the command altogether: prepareCommand does not run, and each
    // use takes one off the count until the entry is removed.
    if (auto injected = key.injections.find(record.command); injected != key.injections.end()) {
        const std::uint8_t status = injected->second.status;
        if (--injected->second.remaining <= 0) key.injections.erase(injected);
        record.injected = true;
        return Prepared::failed(status);
    }
    try {
        return prepareCommand(key, request.message, record);
    } catch (const std::exception&) {
        return Prepared::failed(status::kOther);
    }
}

}  // namespace

std::int64_t steadyNow() { return machine().steady.now(); }

// May return before the deadline, so callers loop and check again. A deadline 200 ms of real time
// away waits at most 200 ms, one 5 s away at most 1 s; without a real time for it the full second
// applies. The mutex is released during the wait.
void waitUntil(std::unique_lock<std::mutex>& lock, std::optional<std::int64_t> deadline)
{
    std::chrono::nanoseconds wait = kLongestWait;
    if (deadline)
        if (const auto real = machine().steady.realTimeUntil(*deadline))
            wait = std::min(wait, std::chrono::nanoseconds(*real));
    keys().changed.wait_for(lock, wait);
}

// Replaces whatever is pending, so the caller has to check first that the key is free.
std::shared_ptr<Request> beginRequest(KeyState& key, SecurityKeyFrontEnd frontEnd, Bytes message)
{
    auto request = std::make_shared<Request>();
    request->frontEnd = frontEnd;
    SecurityKeyRequest record;
    record.frontEnd = frontEnd;
    // Read before the message is moved away. An empty message is recorded as command 0.
    record.command = message.empty() ? 0 : message[0];
    request->message = std::move(message);
    // An index, since a pointer into the records could go stale as the list grows.
    request->record = key.records.size();
    key.records.push_back(std::move(record));
    key.pending = request;
    return request;
}

// Takes the request as far as it can go: true once it has an answer, false when it was ended or
// the read's time is up. In the latter case its progress stays in the request, and a later call
// resumes from there.
bool runRequest(std::unique_lock<std::mutex>& lock, KeyState& key,
                const std::shared_ptr<Request>& held, std::optional<std::int64_t> readDeadline)
{
    Request& request = *held;
    for (;;) {
        if (request.answer) return true;
        if (request.ended) return false;
        // Tested before the first look, so a request cancelled before any read never runs its
        // command.
        if (request.cancelled) {
            complete(key, request, Bytes{status::kKeepaliveCancel},
                     request.afterPresence ? SecurityKeyPresenceEnd::Cancelled
                                           : SecurityKeyPresenceEnd::NotAsked);
            return true;
        }
        if (!request.started) {
            // Set first so that a resumed request does not repeat its first look, which could use
            // up a second injection.
            request.started = true;
            Prepared prepared = start(key, request);
            if (prepared.answer) {
                complete(key, request, std::move(*prepared.answer),
                         SecurityKeyPresenceEnd::NotAsked);
                return true;
            }
            request.afterPresence = std::move(prepared.afterPresence);
            // A timeout of zero sets no deadline, and the request waits for presence indefinitely.
            if (key.presenceTimeout.count() > 0)
                request.presenceDeadline =
                    steadyNow() + std::chrono::nanoseconds(key.presenceTimeout).count();
            continue;
        }
        // Asked before the timeout is tested, so a touch already there when the deadline passes
        // still counts.
        if (const auto how = presenceNow(key, request)) {
            Bytes answer;
            try {
                answer = request.afterPresence();
            } catch (const std::exception&) {
                answer = Bytes{status::kOther};
            }
            complete(key, request, std::move(answer), *how);
            return true;
        }
        const std::int64_t now = steadyNow();
        if (request.presenceDeadline && now >= *request.presenceDeadline) {
            complete(key, request, Bytes{status::kUserActionTimeout},
                     SecurityKeyPresenceEnd::TimedOut);
            return true;
        }
        // Waiting now, also between reads: a touch meanwhile is this request's.
        if (!request.waiting) {
            request.waiting = true;
            keys().changed.notify_all();
        }
        // Tested this late so that even a read with no time to wait does the first look and
        // finishes if presence is there.
        if (readDeadline && now >= *readDeadline) return false;
        std::optional<std::int64_t> deadline = request.presenceDeadline;
        // The earlier deadline wins: with presence due in 30 s and the read in 5 s, it waits for
        // the 5 s.
        if (readDeadline && (!deadline || *readDeadline < *deadline)) deadline = readDeadline;
        waitUntil(lock, deadline);
    }
}

}  // namespace qvsim::detail::keys
