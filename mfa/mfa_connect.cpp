// The first half of a logon attempt: Connect checks that the status the tile was laid out for is
// still fresh, creates the second-factor validator for the chosen method, and hands over to the
// flows that need the user's device (push approval, security key) or the questions shown. Nothing
// leaves Connect: every error is kept on the attempt for GetSerialization to present.
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "identity/windows_user/windows_user.h"
#include "loginflow/capability_types.h"
#include "loginflow/suggest_first_login/suggest_first_login.h"
#include "machine/sessions/remote_sessions.h"
#include "mfa/mfa_attempt_support.h"
#include "mfa/mfa_credential.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/messages.h"
#include "runtime/seams.h"
#include "runtime/text_conversion.h"
#include "tiles/ui_template.h"
#include "validators/empty_validator.h"
#include "validators/fido2_webauthn_validator.h"
#include "validators/validator.h"
#include "validators/validator_factory.h"

namespace kestrov {

namespace {

constexpr int kConnectingMessage = 39;
constexpr int kTimedOutMessage = 68;

// In a Remote Desktop session the keys sit on the client computer: only the system's WebAuthn
// service reaches them, through its dialog over the tile's window. Raises when the service's
// library cannot be loaded.
std::shared_ptr<nc::Validator> makeRemoteSecurityKeyValidator(std::shared_ptr<User> user,
                                                              std::shared_ptr<HWND> window)
{
    return std::make_shared<nc::FIDO2WebAuthnValidator>(std::move(user), std::move(window));
}

// The status sink of the credential dialog: the texts go to the tile's status field, and the
// attempt cannot be cancelled. It lives on the stack of the call that uses it.
class CredUIStatusSink final : public IQueryContinueWithStatus {
public:
    CredUIStatusSink(UIManager& uiManager, CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus)
        : uiManager_(uiManager), cpus_(cpus)
    {
    }
    HRESULT QueryInterface(REFIID, void**) override { return S_OK; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 0; }
    HRESULT QueryContinue() override { return S_OK; }
    HRESULT SetStatusMessage(LPCWSTR psz) override
    {
        const std::u16string text = psz != nullptr ? std::u16string(psz) : std::u16string();
        return uiManager_.UpdateStatus(cpus_, text);
    }

private:
    UIManager& uiManager_;
    CREDENTIAL_PROVIDER_USAGE_SCENARIO cpus_;
};

}  // namespace

HRESULT MFACredential::ConnectInternal(IQueryContinueWithStatus* pqcws)
{
    const std::shared_ptr<MFAAttempt> call = _attempt();
    const std::shared_ptr<User> tileUser = call->user();
    if (pqcws == nullptr) return E_INVALIDARG;
    // What the tile kept from storage (a finger's read, the password tile's reuse) is judged
    // before the server or a key is asked anything: a password a change replaced or a refusal
    // deleted gets no push, no code and no key request. The kind drops it and asks for it again
    // on its screen; the attempt counts as never connected, so GetSerialization hands nothing
    // out and shows nothing.
    if (!_keptReadStillRight()) {
        nc::logging::info("(Credential - Id=", getId(),
                          ") - The password kept from storage is no longer right: nothing is"
                          " asked for it");
        return S_OK;
    }
    _markConnected();
    if (tileUser)
        nc::logging::info("(Credential - Id=", getId(), ") - Login attempt started: user '",
                          tileUser->getLogonName(), "'");
    if (cpus == CPUS_CREDUI) _applyTemplate(ui_templates::kCredUIHeader, true);

    if (!tileUser || !tileUser->isLoginFlowStatusValid()) {
        nc::logging::debug("Out of time limit. Login attempt will be reset");
        call->keepError(std::make_exception_ptr(
            nc::TimeoutLoginException(nc::i18n::getMessage(kTimedOutMessage))));
        return S_OK;
    }

    const std::u16string connecting = nc::utf8ToWide(nc::i18n::getMessage(kConnectingMessage));
    const HRESULT shown = pqcws->SetStatusMessage(reinterpret_cast<LPCWSTR>(connecting.c_str()));
    try {
        if (const auto state = getSuggestFirstLoginState())
            nc::suggest_first_login::store_dont_ask_again_in_memory(tileUser->getLogonName(),
                                                                    state->dontAskAgain);
        if (_isChangePasswordState()) return _connectInternalChangePassword(pqcws);
        // A refused or redirected user, or a decision the user was never shown, gets no
        // validator: GetSerialization ends such an attempt without a logon.
        const auto status = tileUser->getLoginFlowStatus();
        if (!status || _statusRefusal(*status) != nc::err::SUCCESS) {
            nc::logging::error("The login flow status does not allow a logon (",
                               status ? nc::LoginFlow::toString(*status) : std::string("none"),
                               "), no validator is made");
            call->setValidator(nullptr);
            return shown;
        }
        if (status->action != nc::LoginFlow::kAskForSecondFactor) {
            nc::logging::debug("Credential does not have second factor, continue with empty validator");
            // A Connect again on the same screen keeps the validator the first one made: a
            // GetSerialization may be packing with it.
            if (!call->validator())
                call->setValidator(std::make_shared<nc::EmptyValidator>(tileUser));
            return shown;
        }

        const nc::Capability selected = _capabilityTableSnapshot().GetSelectedCapability();
        const std::string masked = nc::GetCapabilityMaskedName(selected);
        if (masked.empty())
            nc::logging::info("Selected 2FA: ", selected.type);
        else
            nc::logging::info("Selected 2FA: ", selected.type, " '", masked, "'");

        if (!call->validator()) {
            if (rs::IsRemoteSession() && nc::IsFido2Capability(selected.type)) {
                try {
                    call->setValidator(makeRemoteSecurityKeyValidator(tileUser, window));
                } catch (const std::exception& e) {
                    nc::logging::error(
                        "Unable to create FIDO2 validator, fido authentication will not be "
                        "available: ",
                        e.what());
                }
            } else {
                call->setValidator(nc::GetValidatorForCapability(
                    tileUser, selected.id, selected.type, selected.token_type));
            }
        }

        // A reset or a change of user on another thread replaced this attempt while its
        // validator was made: nobody is asked for an approval, a touch or a PIN for it.
        if (call->isCancelled()) {
            nc::logging::info("(Credential - Id=", getId(),
                              ") - The attempt was replaced before its second factor started:"
                              " nothing is asked");
            call->keepError(std::make_exception_ptr(
                nc::AbortLoginException(nc::err::LOGON_CANCELLED, "Login attempt was replaced.")));
            return shown;
        }
        const std::shared_ptr<nc::Validator> made = call->validator();
        nc::seam(nc::seams::kConnectJudged);
        // A Connect of another screen on LogonUI's other thread may have taken this validator off
        // the record meanwhile (and made its own): this one asks nothing. (None made at all is
        // each method's own failure, below.)
        if (made && call->validator() != made) {
            call->keepError(std::make_exception_ptr(
                nc::AbortLoginException(nc::err::LOGON_CANCELLED, "Login attempt was replaced.")));
            return shown;
        }
        if (nc::IsPushAcceptCapability(selected.type)) return _acceptableConnect(pqcws, selected);
        if (nc::IsFido2Capability(selected.type)) return _fido2Connect(pqcws, selected);
        if (selected.type == "kbq") return _kbqConnect(pqcws);
    } catch (...) {
        attempt::storeConnectError(*call);
    }
    return shown;
}

HRESULT MFACredential::_kbqConnect(IQueryContinueWithStatus*)
{
    const std::shared_ptr<MFAAttempt> call = _attempt();
    const std::shared_ptr<User> tileUser = call->user();
    std::vector<nc::SecureBuffer> questions;
    if (const auto status = tileUser ? tileUser->getLoginFlowStatus() : std::nullopt) {
        for (const auto& offered : status->capabilities) {
            if (offered.type != "kbq") continue;
            // Wiping buffers keep a NUL behind their bytes.
            questions.emplace_back(offered.id.data(), offered.id.size());
        }
    }
    const std::shared_ptr<nc::Validator> validator = call->validator();
    if (!validator) return S_OK;
    validator->SetQuestions(questions);
    validator->SetStep(nc::Validator::WaitingForAnswers);
    return S_OK;
}

HRESULT MFACredential::_callConnectExplicitly()
{
    CredUIStatusSink sink(uiManager, cpus);
    return ConnectInternal(&sink);
}

}  // namespace kestrov
