// The simulated WebAuthn service: its state, the test controls, and the API functions besides the
// get-assertion dialog (platform/sim/webauthn_dialog.cpp).
#include "platform/sim/webauthn.h"

#include <stdexcept>
#include <utility>

#include "platform/sim/machine_state.h"
#include "platform/sim/webauthn_service.h"
#include "platform/sim/webauthn_state.h"

namespace qvsim::detail {

// Holds the single service object through which test threads and threads inside a get-assertion
// meet. Tests queue outcomes, release held dialogs and read back what was recorded; the API
// functions cancel dialogs and take assertions back. Shared fields are read and changed under the
// service's mutex, and a change that can end a held dialog is followed by a notification on its
// condition variable. A held dialog counts as waiting until it has either a release outcome or an
// end result.
WebAuthnService& webAuthnService()
{
    static WebAuthnService service;
    return service;
}

namespace {

// Dialogs held open end as cancelled, so that their callers return; assertions handed out stay
// counted, their holders give them back later.
const ResetHook resetWebAuthn([] {
    WebAuthnService& service = webAuthnService();
    {
        std::lock_guard lock(service.mutex);
        service.apiVersion = WEBAUTHN_API_VERSION_4;
        service.outcomes.clear();
        service.calls.clear();
        ++service.resets;
        service.freeFaults.clear();
        // A dialog the test has already released keeps its outcome; the others get the cancelled
        // result.
        for (HeldWebAuthnDialog& dialog : service.held)
            if (!dialog.release) dialog.ended = NTE_USER_CANCELLED;
    }
    // Notified after the mutex is let go, so that woken threads can take it at once.
    service.changed.notify_all();
});

// Held dialogs read the clock again after every change a test makes.
const SteadyClockListener wakeHeldDialogs([] {
    // The clock is not guarded by this mutex. Without passing through it once, the notification
    // could fall between a dialog's clock reading and its wait, and be lost.
    WebAuthnService& service = webAuthnService();
    { std::lock_guard lock(service.mutex); }  // a dialog between its reading and its wait is now waiting
    service.changed.notify_all();
});

}  // namespace

// Ends every waiting dialog that carries this GUID, not just the first. A second cancel with the
// same GUID finds them ended already and answers NTE_NOT_FOUND, unless a new dialog has opened
// with it.
HRESULT webAuthNCancelCurrentOperation(const GUID* cancellationId)
{
    if (cancellationId == nullptr) return E_INVALIDARG;
    WebAuthnService& service = webAuthnService();
    bool found = false;
    {
        std::lock_guard lock(service.mutex);
        for (HeldWebAuthnDialog& dialog : service.held) {
            // The first ending wins: a dialog already released or ended is not overwritten and
            // does not count as found.
            if (dialog.cancellationId != *cancellationId || dialog.release || dialog.ended) continue;
            dialog.ended = NTE_USER_CANCELLED;
            found = true;
        }
    }
    service.changed.notify_all();
    return found ? S_OK : NTE_NOT_FOUND;
}

void webAuthNFreeAssertion(PWEBAUTHN_ASSERTION assertion)
{
    WebAuthnService& service = webAuthnService();
    std::unique_ptr<HandedOutAssertion> freed;  // destroyed after the lock is let go
    std::lock_guard lock(service.mutex);
    // The pointer serves only as a lookup key and is not dereferenced, so a null or stale one can
    // be recorded as a fault without touching its memory.
    const auto it = service.live.find(assertion);
    if (it == service.live.end()) {
        service.freeFaults.push_back(assertion);
        return;
    }
    // Ownership leaves the map before the erase, which then destroys only an empty pointer while
    // the lock is held.
    freed = std::move(it->second);
    service.live.erase(it);
}

DWORD webAuthNGetApiVersionNumber()
{
    WebAuthnService& service = webAuthnService();
    std::lock_guard lock(service.mutex);
    return service.apiVersion;
}

}  // namespace qvsim::detail

namespace qvsim {

using detail::webAuthnService;

// Like the other factories, sets only the fields its kind uses; the rest keep their defaults.
WebAuthnOutcome WebAuthnOutcome::assertionFrom(std::string key, std::optional<std::string> pin)
{
    WebAuthnOutcome outcome;
    outcome.kind = Kind::KeyAssertion;
    outcome.key = std::move(key);
    outcome.pin = std::move(pin);
    return outcome;
}

WebAuthnOutcome WebAuthnOutcome::returning(std::int32_t result)
{
    WebAuthnOutcome outcome;
    outcome.kind = Kind::Result;
    outcome.result = result;
    return outcome;
}

// Relies on the default of `kind` being SuccessWithoutAssertion; changing that default would
// change this outcome.
WebAuthnOutcome WebAuthnOutcome::successWithoutAssertion() { return WebAuthnOutcome{}; }

WebAuthnOutcome WebAuthnOutcome::given(keys::Assertion assertion)
{
    WebAuthnOutcome outcome;
    outcome.kind = Kind::GivenAssertion;
    outcome.assertion = std::move(assertion);
    return outcome;
}

WebAuthnOutcome WebAuthnOutcome::heldOpen()
{
    WebAuthnOutcome outcome;
    outcome.kind = Kind::HeldOpen;
    return outcome;
}

void setWebAuthnApiVersion(std::uint32_t version)
{
    auto& service = webAuthnService();
    std::lock_guard lock(service.mutex);
    service.apiVersion = version;
}

void scriptWebAuthnOutcomes(const std::vector<WebAuthnOutcome>& outcomes)
{
    auto& service = webAuthnService();
    std::lock_guard lock(service.mutex);
    service.outcomes.insert(service.outcomes.end(), outcomes.begin(), outcomes.end());
}

std::size_t pendingWebAuthnOutcomes()
{
    auto& service = webAuthnService();
    std::lock_guard lock(service.mutex);
    return service.outcomes.size();
}

namespace {

// Dialogs still waiting: neither released nor ended. Called with the service's mutex held.
std::size_t waitingDialogs(const detail::WebAuthnService& service)
{
    // The size of the list would be too high: entries already released or ended can still be in
    // it.
    std::size_t count = 0;
    for (const detail::HeldWebAuthnDialog& dialog : service.held)
        if (!dialog.release && !dialog.ended) ++count;
    return count;
}

}  // namespace

std::size_t heldWebAuthnDialogs()
{
    auto& service = webAuthnService();
    std::lock_guard lock(service.mutex);
    return waitingDialogs(service);
}

bool waitForHeldWebAuthnDialogs(std::size_t count, std::chrono::milliseconds timeout)
{
    auto& service = webAuthnService();
    std::unique_lock lock(service.mutex);
    // The condition is tested before the first wait, so a count already reached, or 0, returns at
    // once. The mutex is free during the wait, which lets dialogs register. On time-out the result
    // is the condition's last value.
    return service.changed.wait_for(lock, timeout, [&] { return waitingDialogs(service) >= count; });
}

bool releaseWebAuthnDialog(const WebAuthnOutcome& outcome)
{
    // Checked before anything is touched, so a refused outcome leaves the waiting dialogs as they
    // were.
    if (outcome.kind == WebAuthnOutcome::Kind::HeldOpen)
        throw std::invalid_argument("qvsim: a released dialog cannot be held open again");
    auto& service = webAuthnService();
    {
        std::lock_guard lock(service.mutex);
        // Skipping settled entries lets two releases in quick succession reach two dialogs: with A
        // and B held, the first call marks A, and the second passes over A to B even if A's thread
        // has not woken yet.
        auto it = service.held.begin();
        while (it != service.held.end() && (it->release || it->ended)) ++it;
        if (it == service.held.end()) return false;
        it->release = outcome;
    }
    service.changed.notify_all();
    return true;
}

std::vector<WebAuthnGetAssertionCall> webAuthnGetAssertionCalls()
{
    auto& service = webAuthnService();
    std::lock_guard lock(service.mutex);
    // Returns a snapshot copied under the lock; calls recorded later do not appear in it.
    return service.calls;
}

std::size_t liveWebAuthnAssertions()
{
    auto& service = webAuthnService();
    std::lock_guard lock(service.mutex);
    // A reset does not lower this count, so an assertion that one test leaves unfreed still shows
    // in the next.
    return service.live.size();
}

std::vector<const void*> webAuthnFreeFaults()
{
    auto& service = webAuthnService();
    std::lock_guard lock(service.mutex);
    return service.freeFaults;
}

}  // namespace qvsim
