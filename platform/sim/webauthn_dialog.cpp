// WebAuthNAuthenticatorGetAssertion of the simulated WebAuthn service: the request read by the
// members its options' version has, recorded, and the "dialog" played: a scripted outcome, a
// dialog held open on the machine's steady clock, or the machine's plugged keys asked in turn.
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "platform/sim/machine_state.h"
#include "platform/sim/security_key_core.h"
#include "platform/sim/webauthn_service.h"
#include "platform/sim/webauthn_state.h"
#include "platform/text.h"

namespace qvsim::detail {
namespace {

// A call passes through three stages. The request is first copied out of the caller's structures
// into a record for the test and a smaller Request for the dialog. Under the service mutex the
// record is then stored and at most one scripted outcome taken. The outcome is played with the
// mutex released, and a second lock publishes the resulting Played. Playing may block on a key or
// a held dialog, so the mutex must be free by then: holdOpen locks it itself, and other threads
// need it to release or end the dialog.
constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80090029u);  // NTE_NOT_SUPPORTED
constexpr HRESULT kFailure = static_cast<HRESULT>(0x80090020u);       // NTE_FAIL

// CTAP2 statuses of a key's getAssertion that the dialog tells apart.
constexpr int kCtapOk = 0x00;
constexpr int kCtapKeepAliveCancel = 0x2D;
constexpr int kCtapNoCredentials = 0x2E;
constexpr int kCtapUserActionTimeout = 0x2F;
// Negative, so it cannot collide with a CTAP2 status, which is a single unsigned byte.
constexpr int kNoSuchKey = -1;

// What the dialog needs of a request.
struct Request {
    std::string rpId;
    std::array<std::uint8_t, 32> clientDataHash{};
    std::vector<std::vector<std::uint8_t>> allowList;
    // True for the "required" setting alone; with any other value askKey withholds the scripted
    // PIN from the key.
    bool verificationRequired = false;
    // Zero means no time-out. Only holdOpen reads it, so a key that is asked directly is not bound
    // by it.
    std::uint32_t timeoutMilliseconds = 0;
    std::optional<GUID> cancellationId;
};

// How a played outcome ended.
struct Played {
    HRESULT result = S_OK;
    // Null with S_OK is a valid ending: a scripted success may come without an assertion.
    std::unique_ptr<HandedOutAssertion> assertion;
    // Stays empty unless a key made the assertion, so a scripted assertion names no key.
    std::string key;
};

std::string utf8(LPCWSTR text) { return text != nullptr ? qvplatform::toUtf8(text) : std::string(); }

// A null pointer gives an empty vector whatever the size says.
std::vector<std::uint8_t> bytes(const BYTE* data, DWORD size)
{
    return data != nullptr ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
}

// Reads the allow list (the options' own from version 4 on, else the plain list) into the record
// and the request; false when it has null entries.
bool readAllowList(const WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS& options, WebAuthnGetAssertionCall& call,
                   Request& request)
{
    const WEBAUTHN_CREDENTIALS& plain = options.CredentialList;
    // The plain list is checked even when the newer list is the one used, so a bad plain list
    // fails the call either way.
    if (plain.cCredentials != 0 && plain.pCredentials == nullptr) return false;
    call.plainCredentialCount = plain.cCredentials;
    // The member is read only from version 4 on, because a caller with an older structure need not
    // have provided it.
    const PWEBAUTHN_CREDENTIAL_LIST list =
        options.dwVersion >= WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_4 ? options.pAllowCredentialList
                                                                                     : nullptr;
    // Only a null list falls back to the plain one. A list that is present but has zero entries
    // wins, and the request then allows no named credential even if the plain list has some.
    if (list == nullptr) {
        for (DWORD i = 0; i < plain.cCredentials; ++i)
            request.allowList.push_back(bytes(plain.pCredentials[i].pbId, plain.pCredentials[i].cbId));
        return true;
    }
    if (list->cCredentials != 0 && list->ppCredentials == nullptr) return false;
    // Gathered aside and moved into the record at the end, so the record never shows a half-read
    // list. The request may be part filled on failure, but readRequest then drops both.
    std::vector<WebAuthnAllowedCredential> allowed;
    for (DWORD i = 0; i < list->cCredentials; ++i) {
        const WEBAUTHN_CREDENTIAL_EX* credential = list->ppCredentials[i];
        if (credential == nullptr || (credential->cbId != 0 && credential->pbId == nullptr)) return false;
        allowed.push_back({credential->dwVersion, bytes(credential->pbId, credential->cbId),
                           utf8(credential->pwszCredentialType), credential->dwTransports});
        request.allowList.push_back(allowed.back().id);
    }
    call.allowList = std::move(allowed);
    return true;
}

// The call as asked, and what the dialog needs of it; nothing for a malformed request.
std::optional<std::pair<WebAuthnGetAssertionCall, Request>> readRequest(
    HWND window, LPCWSTR rpId, const WEBAUTHN_CLIENT_DATA& clientData,
    const WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS& options)
{
    // This comes first because the version decides which later members may be read at all.
    if (options.dwVersion < WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_1 ||
        options.dwVersion > WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_9)
        return std::nullopt;
    // Null client data is accepted with a zero length. The algorithm must be named, but which one
    // it is gets judged later, so a call with an unsupported one is still recorded.
    if ((clientData.cbClientDataJSON != 0 && clientData.pbClientDataJSON == nullptr) ||
        clientData.pwszHashAlgId == nullptr)
        return std::nullopt;
    WebAuthnGetAssertionCall call;
    Request request;
    call.window = window;
    call.rpId = request.rpId = utf8(rpId);
    call.clientDataVersion = clientData.dwVersion;
    call.clientData = bytes(clientData.pbClientDataJSON, clientData.cbClientDataJSON);
    call.hashAlgorithm = utf8(clientData.pwszHashAlgId);
    call.optionsVersion = options.dwVersion;
    call.timeoutMilliseconds = request.timeoutMilliseconds = options.dwTimeoutMilliseconds;
    call.userVerification = options.dwUserVerificationRequirement;
    request.verificationRequired = options.dwUserVerificationRequirement == WEBAUTHN_USER_VERIFICATION_REQUIREMENT_REQUIRED;
    call.attachment = options.dwAuthenticatorAttachment;
    call.flags = options.dwFlags;
    call.extensionCount = options.Extensions.cExtensions;
    if (options.dwVersion >= WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_2 && options.pwszU2fAppId != nullptr)
        call.u2fAppId = utf8(options.pwszU2fAppId);
    if (options.dwVersion >= WEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS_VERSION_3 &&
        options.pCancellationId != nullptr) {
        request.cancellationId = *options.pCancellationId;
        const auto* raw = reinterpret_cast<const std::uint8_t*>(options.pCancellationId);
        call.cancellationId = std::vector<std::uint8_t>(raw, raw + sizeof(GUID));
    }
    if (!readAllowList(options, call, request)) return std::nullopt;
    // Computed with SHA-256 whatever algorithm was named; the entry point turns away other names
    // before the hash reaches a key.
    EVP_Digest(call.clientData.data(), call.clientData.size(), request.clientDataHash.data(), nullptr, EVP_sha256(),
               nullptr);
    return std::make_pair(std::move(call), std::move(request));
}

// Moves the bytes into a heap object first and only then points the API structure at them. The
// pointers hold while the unique_ptr changes owner, since the object itself stays put, but
// resizing one of its vectors afterwards would leave them dangling.
std::unique_ptr<HandedOutAssertion> handOut(keys::Assertion&& made)
{
    auto handed = std::make_unique<HandedOutAssertion>();
    handed->authenticatorData = std::move(made.authenticatorData);
    handed->signature = std::move(made.signature);
    handed->credentialId = std::move(made.credentialId);
    handed->userId = std::move(made.userId);
    WEBAUTHN_ASSERTION& assertion = handed->assertion;
    assertion.dwVersion = WEBAUTHN_ASSERTION_VERSION_1;
    assertion.cbAuthenticatorData = static_cast<DWORD>(handed->authenticatorData.size());
    assertion.pbAuthenticatorData = handed->authenticatorData.data();
    assertion.cbSignature = static_cast<DWORD>(handed->signature.size());
    assertion.pbSignature = handed->signature.data();
    assertion.Credential = {WEBAUTHN_CREDENTIAL_CURRENT_VERSION, static_cast<DWORD>(handed->credentialId.size()),
                            handed->credentialId.data(), WEBAUTHN_CREDENTIAL_TYPE_PUBLIC_KEY};
    assertion.cbUserId = static_cast<DWORD>(handed->userId.size());
    assertion.pbUserId = handed->userId.empty() ? nullptr : handed->userId.data();
    return handed;
}

// askPluggedKeys steers by these results: NTE_NOT_FOUND and NTE_DEVICE_NOT_FOUND let it try the
// next key, so mapping another status to either would make it carry on past that status.
HRESULT resultOfKeyStatus(int status)
{
    switch (status) {
    case kCtapOk: return S_OK;
    case kCtapNoCredentials: return NTE_NOT_FOUND;
    case kCtapUserActionTimeout: return HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    case kCtapKeepAliveCancel: return NTE_USER_CANCELLED;
    case kNoSuchKey: return NTE_DEVICE_NOT_FOUND;
    default: return kFailure;
    }
}

// Asks the key `key`; the key's own work (its wait for presence too) runs on this thread.
Played askKey(const std::string& key, const Request& request, const std::optional<std::string>& pin)
{
    keys::Assertion made;
    const int status = keys::getAssertion(key, request.rpId, request.clientDataHash, request.allowList,
                                          request.verificationRequired ? pin : std::nullopt, made);
    Played played;
    played.result = resultOfKeyStatus(status);
    if (status == kCtapOk) {
        played.assertion = handOut(std::move(made));
        played.key = key;
    }
    return played;
}

// No outcome scripted: the plugged keys in plug order, as a user would try them.
Played askPluggedKeys(const Request& request)
{
    // Remembered across the loop so that a missing credential outranks a missing key. If the first
    // key lacks the credential and the second is unplugged before it is asked, the answer is
    // NTE_NOT_FOUND; with no key plugged it is NTE_DEVICE_NOT_FOUND.
    bool someKeyLacksTheCredential = false;
    for (const std::string& key : keys::pluggedUsbKeys()) {
        Played played = askKey(key, request, std::nullopt);
        if (played.result == NTE_NOT_FOUND) {
            someKeyLacksTheCredential = true;
            continue;
        }
        if (played.result == NTE_DEVICE_NOT_FOUND) continue;  // unplugged meanwhile
        // Any other ending is final, failures, time-outs and cancels included; later keys are not
        // asked.
        return played;
    }
    Played none;
    none.result = someKeyLacksTheCredential ? NTE_NOT_FOUND : NTE_DEVICE_NOT_FOUND;
    return none;
}

// HeldOpen arrives here only as the outcome a held dialog was released with. It is not held a
// second time but ends as S_OK without an assertion.
Played play(const WebAuthnOutcome& outcome, const Request& request)
{
    Played played;
    switch (outcome.kind) {
    case WebAuthnOutcome::Kind::KeyAssertion: return askKey(outcome.key, request, outcome.pin);
    case WebAuthnOutcome::Kind::Result: played.result = outcome.result; break;
    // handOut moves from its argument and the outcome is const, so it is given an assertion of its
    // own.
    case WebAuthnOutcome::Kind::GivenAssertion: played.assertion = handOut(keys::Assertion(outcome.assertion)); break;
    case WebAuthnOutcome::Kind::SuccessWithoutAssertion:
    case WebAuthnOutcome::Kind::HeldOpen: played.result = S_OK; break;
    }
    return played;
}

// Keeps the dialog open until the test releases it (the outcome to play), it is cancelled or reset,
// or its time-out passes on the steady clock (the result to return).
std::variant<WebAuthnOutcome, HRESULT> holdOpen(WebAuthnService& service, const Request& request)
{
    const SimClock& steady = machine().steady;
    constexpr std::int64_t kMillisecond = 1'000'000;
    const std::int64_t start = steady.now();
    // The clock counts nanoseconds: a time-out of 60000 ms puts the deadline 60,000,000,000 after
    // the start. The cast comes before the multiplication to keep it from overflowing 32 bits.
    const std::int64_t deadline =
        request.timeoutMilliseconds == 0 ? std::numeric_limits<std::int64_t>::max()
                                         : start + static_cast<std::int64_t>(request.timeoutMilliseconds) * kMillisecond;
    // A running clock may change its rate without notice: read it again at least this often.
    constexpr std::chrono::milliseconds kLongestWait{100};

    std::unique_lock lock(service.mutex);
    // Waiting gives up the mutex, and other dialogs may come and go meanwhile; a std::list
    // iterator stays valid through that.
    const auto dialog = service.held.insert(service.held.end(), HeldWebAuthnDialog{request.cancellationId, {}, {}});
    service.changed.notify_all();
    std::variant<WebAuthnOutcome, HRESULT> ending = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    while (true) {
        // Release is looked at before an ending, and both before the deadline, so a release that
        // is already set wins even if the time has run out.
        if (dialog->release) {
            ending = *dialog->release;
            break;
        }
        if (dialog->ended) {
            ending = *dialog->ended;
            break;
        }
        if (steady.now() >= deadline) break;
        // With 250 ms of real time left and no notification, the waits last about 100, 100 and 50
        // ms. Without a value there is no real time to wait for, and only a notification wakes the
        // loop. Each wake-up checks everything again, so spurious ones do no harm.
        if (const std::optional<std::int64_t> real = steady.realTimeUntil(deadline))
            service.changed.wait_for(lock, std::min<std::chrono::nanoseconds>(std::chrono::nanoseconds(*real),
                                                                              kLongestWait));
        else
            service.changed.wait(lock);
    }
    // The wait has taken the mutex again, and the outcome was copied into `ending`, so the entry
    // is no longer needed.
    service.held.erase(dialog);
    service.changed.notify_all();
    return ending;
}

}  // namespace

HRESULT webAuthNAuthenticatorGetAssertion(HWND window, LPCWSTR rpId, PCWEBAUTHN_CLIENT_DATA clientData,
                                          PCWEBAUTHN_AUTHENTICATOR_GET_ASSERTION_OPTIONS options,
                                          PWEBAUTHN_ASSERTION* assertion)
{
    if (rpId == nullptr || clientData == nullptr || options == nullptr || assertion == nullptr) return E_INVALIDARG;
    *assertion = nullptr;
    auto read = readRequest(window, rpId, *clientData, *options);
    // A malformed request leaves no record and uses up no scripted outcome.
    if (!read) return E_INVALIDARG;
    auto& [call, request] = *read;

    WebAuthnService& service = webAuthnService();
    std::size_t index = 0;
    std::uint64_t resets = 0;
    std::optional<WebAuthnOutcome> scripted;
    {
        // Recording and taking the outcome share one lock, so concurrent calls receive outcomes in
        // the order they are recorded.
        std::lock_guard lock(service.mutex);
        // An index rather than a reference, because later calls may make the vector reallocate
        // while this one is being played.
        index = service.calls.size();
        resets = service.resets;
        service.calls.push_back(call);
        if (!service.outcomes.empty()) {
            scripted = std::move(service.outcomes.front());
            service.outcomes.pop_front();
        }
    }

    Played played;
    // Checked after the outcome was taken, so a call with an unsupported algorithm still uses one
    // up.
    if (call.hashAlgorithm != "SHA-256") {
        played.result = kNotSupported;
    } else if (!scripted) {
        played = askPluggedKeys(request);
    } else if (scripted->kind != WebAuthnOutcome::Kind::HeldOpen) {
        played = play(*scripted, request);
    } else {
        const auto ending = holdOpen(service, request);
        if (const auto* result = std::get_if<HRESULT>(&ending))
            played.result = *result;
        else
            played = play(std::get<WebAuthnOutcome>(ending), request);
    }

    std::lock_guard lock(service.mutex);
    if (played.assertion) {
        *assertion = &played.assertion->assertion;
        // The key is the address inside the heap object, which moving the unique_ptr into the map
        // does not change.
        service.live.emplace(*assertion, std::move(played.assertion));
    }
    // After a reset the index may name another call's record or none at all, so the result goes to
    // the caller only.
    if (service.resets == resets) {
        service.calls[index].result = played.result;
        service.calls[index].assertionKey = played.key;
    }
    return played.result;
}

}  // namespace qvsim::detail
