// Internal state of the simulated WebAuthn service, shared by its controls and API functions
// (platform/sim/webauthn.cpp) and its get-assertion dialog (platform/sim/webauthn_dialog.cpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/sim/webauthn.h"
#include "platform/webauthn.h"

namespace qvsim::detail {

// A dialog held open, waiting for the test or for its time-out.
struct HeldWebAuthnDialog {
    std::optional<GUID> cancellationId;
    std::optional<WebAuthnOutcome> release;  // set by the test: play this now
    std::optional<HRESULT> ended;            // set by a cancel or a reset: return this now
};

// An assertion handed out, with the bytes its pointers show.
struct HandedOutAssertion {
    WEBAUTHN_ASSERTION assertion{};
    std::vector<BYTE> authenticatorData;
    std::vector<BYTE> signature;
    std::vector<BYTE> credentialId;
    std::vector<BYTE> userId;
};

struct WebAuthnService {
    std::mutex mutex;                  // guards everything below
    std::condition_variable changed;   // held dialogs come, go, are released or ended; clock changes

    std::uint32_t apiVersion = WEBAUTHN_API_VERSION_4;
    std::deque<WebAuthnOutcome> outcomes;
    std::list<HeldWebAuthnDialog> held;  // oldest first; a dialog's entry stays put while it waits
    std::vector<WebAuthnGetAssertionCall> calls;
    std::uint64_t resets = 0;  // a call that ends after a reset leaves the new records alone
    std::map<const WEBAUTHN_ASSERTION*, std::unique_ptr<HandedOutAssertion>> live;
    std::vector<const void*> freeFaults;
};

WebAuthnService& webAuthnService();

}  // namespace qvsim::detail
