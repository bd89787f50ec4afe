// Test controls of the simulated WebAuthn service behind the run-time library "webauthn"
// (platform/webauthn.h): the API version it reports, what the "dialog" of each get-assertion does,
// and what tests read back: the calls as they were made, the dialogs held open, the assertions not
// given back and the frees of pointers it never handed out.
//
// Each get-assertion plays the next scripted outcome; with none scripted, the dialog asks the
// machine's plugged USB security keys in plug order, without a PIN: the first that gives an
// assertion serves, keys without an allowed credential are passed over, and when none served the
// call answers NTE_NOT_FOUND (some key lacked the credential) or NTE_DEVICE_NOT_FOUND (no key).
// A key is asked through qvsim::keys::getAssertion (platform/sim/security_key_core.h) on the
// caller's thread, with the client data's SHA-256 and the allow list (the options' allow list from
// version 4 on when given, else the plain list); its presence rules apply, and its CTAP status
// becomes the call's result: 0 S_OK with the assertion, 0x2E (no allowed credential)
// NTE_NOT_FOUND, 0x2F (no presence in time) HRESULT_FROM_WIN32(ERROR_TIMEOUT), 0x2D (cancelled)
// NTE_USER_CANCELLED, any other NTE_FAIL; a key the machine lacks NTE_DEVICE_NOT_FOUND.
//
// A client data hash algorithm other than "SHA-256" answers NTE_NOT_SUPPORTED; missing arguments,
// options of a version outside 1 to 9 or an allow list with null entries answer E_INVALIDARG and
// are not recorded.
//
// Initially (and after qvsim::reset()) the API version is 4, nothing is scripted or recorded, and
// dialogs held open end with NTE_USER_CANCELLED. Assertions handed out stay counted across a
// reset: their holders still give them back. Every function is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/security_key_core.h"

namespace qvsim {

// What WebAuthNGetApiVersionNumber answers (0: a system whose API offers nothing usable).
void setWebAuthnApiVersion(std::uint32_t version);

// What the dialog of one get-assertion does.
struct WebAuthnOutcome {
    enum class Kind {
        // The key named `key` is asked for the assertion; when the options require user
        // verification the dialog gives it `pin` (none: the key is asked without one).
        KeyAssertion,
        // The call returns `result` (an HRESULT, or a positive Win32 code as some systems do)
        // without an assertion.
        Result,
        // The call succeeds without an assertion.
        SuccessWithoutAssertion,
        // The call succeeds with `assertion`, handed out as a key's would be, for tests that
        // need an assertion of known bytes without a key.
        GivenAssertion,
        // The dialog stays open until the test releases it with another outcome
        // (releaseWebAuthnDialog), WebAuthNCancelCurrentOperation ends it (NTE_USER_CANCELLED),
        // or the options' time-out passes on the machine's steady clock
        // (HRESULT_FROM_WIN32(ERROR_TIMEOUT); a time-out of 0 waits without limit).
        HeldOpen,
    };
    Kind kind = Kind::SuccessWithoutAssertion;
    std::string key{};
    std::optional<std::string> pin{};
    std::int32_t result = 0;
    keys::Assertion assertion{};

    static WebAuthnOutcome assertionFrom(std::string key, std::optional<std::string> pin = std::nullopt);
    static WebAuthnOutcome returning(std::int32_t result);
    static WebAuthnOutcome successWithoutAssertion();
    static WebAuthnOutcome given(keys::Assertion assertion);
    static WebAuthnOutcome heldOpen();
};

// Appends outcomes for the next get-assertions, one per call in order.
void scriptWebAuthnOutcomes(const std::vector<WebAuthnOutcome>& outcomes);
// Outcomes scripted and not yet played.
std::size_t pendingWebAuthnOutcomes();

// Dialogs now held open.
std::size_t heldWebAuthnDialogs();
// Waits until at least `count` dialogs are held open, at most `timeout` of real time.
bool waitForHeldWebAuthnDialogs(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Releases the dialog held open longest, which then plays `outcome` (HeldOpen throws
// std::invalid_argument). False when no dialog is held open.
bool releaseWebAuthnDialog(const WebAuthnOutcome& outcome);

// One credential of a get-assertion's allow list.
struct WebAuthnAllowedCredential {
    std::uint32_t version = 0;
    std::vector<std::uint8_t> id;
    std::string type;  // UTF-8
    std::uint32_t transports = 0;
    bool operator==(const WebAuthnAllowedCredential&) const = default;
};

// One WebAuthNAuthenticatorGetAssertion as it was asked, and how it ended. Texts are UTF-8.
struct WebAuthnGetAssertionCall {
    const void* window = nullptr;
    std::string rpId;
    std::uint32_t clientDataVersion = 0;
    std::vector<std::uint8_t> clientData;
    std::string hashAlgorithm;
    std::uint32_t optionsVersion = 0;
    std::uint32_t timeoutMilliseconds = 0;
    std::uint32_t userVerification = 0;
    std::uint32_t attachment = 0;
    std::uint32_t flags = 0;
    std::uint32_t extensionCount = 0;
    std::uint32_t plainCredentialCount = 0;
    // The members later option versions added, when the options' version has them and they are
    // given.
    std::optional<std::string> u2fAppId;
    std::optional<std::vector<std::uint8_t>> cancellationId;  // the GUID's 16 bytes
    std::optional<std::vector<WebAuthnAllowedCredential>> allowList;
    // Filled when the call returns: its result, and the key whose assertion it handed out.
    std::optional<std::int32_t> result;
    std::string assertionKey;
};
std::vector<WebAuthnGetAssertionCall> webAuthnGetAssertionCalls();

// Assertions handed out and not yet given back with WebAuthNFreeAssertion.
std::size_t liveWebAuthnAssertions();
// Every WebAuthNFreeAssertion that freed nothing, in order: a pointer the service never handed
// out, one given back already, or null.
std::vector<const void*> webAuthnFreeFaults();

}  // namespace qvsim
