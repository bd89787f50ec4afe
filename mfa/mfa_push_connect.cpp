// Connect's flows that wait for the user's device: push approval (the validator polls the
// identity server) and security keys (the validator drives the key). Both show a status text the
// user can cancel, asked after every step of the validator.
#include <string>

#include "loginflow/capability_types.h"
#include "identity/windows_user/windows_user.h"
#include "mfa/mfa_attempt.h"
#include "mfa/mfa_attempt_support.h"
#include "mfa/mfa_credential.h"
#include "runtime/exception.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/steady_wait.h"
#include "runtime/text_conversion.h"
#include "tiles/glyphs.h"
#include "validators/validator.h"

namespace kestrov {

namespace {

constexpr int kConnectingMessage = 39;
constexpr int kApproveOnMessage = 57;
constexpr int kOpenLinkMessage = 58;
constexpr int kTapSymbolMessage = 122;
constexpr int kRecognitionMessage = 123;
constexpr char kStatusRefused[] = "Failed to update cancellable message";

// Security keys get 160 seconds of the machine's steady clock, which every wait of the attempt
// follows (the validator's pauses too); the system time may be set back or forth meanwhile.
constexpr std::int64_t kSecurityKeySeconds = 160;

// Whether the attempt was replaced or its validator cancelled (by the user's Cancel, or with the
// attempt).
bool connectCancelled(const MFAAttempt& call, nc::Validator& validator)
{
    return call.isCancelled() || validator.HasCancelled();
}

HRESULT showText(IQueryContinueWithStatus* sink, const std::u16string& text)
{
    return sink->SetStatusMessage(reinterpret_cast<LPCWSTR>(text.c_str()));
}

// The push flow's text for a pending answer; empty when the type shows none.
std::u16string pendingText(const nc::Capability& capability)
{
    const std::string masked = nc::GetCapabilityMaskedName(capability);
    if (capability.type == "push_accept")
        return glyphs::mobilePhone() +
               nc::utf8ToWide(nc::i18n::getMessage(kApproveOnMessage, masked.c_str()));
    if (capability.type == "push_accept_biometric")
        return glyphs::mobilePhone() +
               nc::utf8ToWide(nc::i18n::getMessage(kRecognitionMessage,
                                                   capability.token_type.c_str(), masked.c_str()));
    if (capability.type == "push_accept_link")
        return (capability.token_type == "email_link" ? glyphs::email() : glyphs::mobilePhone()) +
               nc::utf8ToWide(nc::i18n::getMessage(kOpenLinkMessage, masked.c_str()));
    return {};
}

}  // namespace

HRESULT MFACredential::_acceptableConnect(IQueryContinueWithStatus* pqcws,
                                          const nc::Capability& capability)
{
    if (pqcws == nullptr) return E_INVALIDARG;
    const std::shared_ptr<MFAAttempt> call = _attempt();
    // Connect made it for this capability just before; a Connect of another screen on LogonUI's
    // other thread may have taken it off the record since.
    const std::shared_ptr<nc::Validator> validator = call->validator();
    if (!validator) return S_OK;
    const HRESULT connecting =
        showText(pqcws, nc::utf8ToWide(nc::i18n::getMessage(kConnectingMessage)));
    if (FAILED(connecting)) return connecting;

    // The failing answer of a later text: it, not the code of the exception that carries it, is
    // what Connect returns (that code may read as success to LogonUI).
    HRESULT refusedText = S_OK;
    try {
        validator->Reset();
        // The reset clears the validator's cancellation: a reset of the tile that came first
        // still ends this attempt.
        if (call->isCancelled()) validator->Cancel();
        validator->SetCapability(capability.id, capability.type, capability.token_type);
        int result = 5;  // a value Validate never answers
        while (!validator->HasCancelled() && result != nc::Validator::Ready) {
            result = validator->Validate();
            // Cancelled while the validator waited (the server's answer, the pause between two
            // polls): a replaced attempt shows nothing more.
            if (connectCancelled(*call, *validator)) break;
            std::u16string text;
            if (result == nc::Validator::WaitingWithSymbol) {
                nc::SecureBuffer symbol = validator->GetData();
                const std::string masked = nc::GetCapabilityMaskedName(capability);
                text = glyphs::mobilePhone() +
                       nc::utf8ToWide(nc::i18n::getMessage(kTapSymbolMessage, symbol.c_str(),
                                                           masked.c_str()));
            } else if (result == nc::Validator::Waiting) {
                text = pendingText(capability);
            }
            if (!text.empty()) {
                const HRESULT shown = showText(pqcws, text);
                if (shown != S_OK) {
                    refusedText = FAILED(shown) ? shown : E_FAIL;
                    throw nc::WrappedException(shown, kStatusRefused);
                }
            }
            if (pqcws->QueryContinue() != S_OK) validator->Cancel();
        }
    } catch (const nc::AbortLoginException& e) {
        call->keepError(std::current_exception());
        // A replaced attempt's request was given up: nothing went wrong that LogonUI should show.
        if (call->isCancelled()) {
            nc::logging::info("The push of a replaced attempt ended: ", e.what());
            return connecting;
        }
        nc::logging::error(e.what());
        return E_FAIL;
    } catch (const nc::WrappedException& e) {
        nc::logging::error("There was an error validating the credential: ", e.what());
        call->keepError(std::current_exception());
        return FAILED(refusedText) ? refusedText : E_FAIL;
    }
    return connecting;
}

HRESULT MFACredential::_fido2Connect(IQueryContinueWithStatus* pqcws,
                                    const nc::Capability& capability)
{
    if (pqcws == nullptr) return E_INVALIDARG;
    const std::shared_ptr<MFAAttempt> call = _attempt();
    const std::shared_ptr<nc::Validator> validator = call->validator();
    if (!validator) {
        nc::logging::error("No validator created");
        call->keepError(std::make_exception_ptr(
            nc::AbortLoginException(1444, "FIDO2 authenticators not available")));
        return E_ABORT;
    }
    try {
        if (owner() != nullptr) owner()->disableRefreshUIEvents();
        const HRESULT connecting =
            showText(pqcws, nc::utf8ToWide(nc::i18n::getMessage(kConnectingMessage)));
        if (connecting != S_OK) throw nc::WrappedException(connecting, kStatusRefused);
        _setValidatorInputs();
        const nc::SteadyClock::time_point deadline =
            nc::steadyDeadline(nc::SteadyClock::now(), kSecurityKeySeconds);
        int result = nc::Validator::Waiting;
        while (!validator->HasCancelled() &&
               (result == nc::Validator::WaitingWithSymbol || result == nc::Validator::Waiting)) {
            result = validator->Validate();
            // Cancelled while the validator waited (the server's answer, a key's touch): a
            // replaced attempt shows nothing more, not even the step's text.
            if (connectCancelled(*call, *validator)) break;
            if (result == nc::Validator::Waiting) {
                const std::string masked = nc::GetCapabilityMaskedName(capability);
                const HRESULT shown = showText(
                    pqcws, nc::utf8ToWide(nc::i18n::getMessage(validator->GetMessageCode(),
                                                               masked.c_str())));
                if (shown != S_OK) throw nc::WrappedException(shown, kStatusRefused);
            }
            if (pqcws->QueryContinue() != S_OK) validator->Cancel();
            if (nc::SteadyClock::now() > deadline)
                throw nc::AbortLoginException(1426, "Connect device timed out.");
        }
    } catch (...) {
        attempt::storeConnectError(*call);
    }
    return S_OK;
}

}  // namespace kestrov
