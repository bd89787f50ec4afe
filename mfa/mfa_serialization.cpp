// The second half of a logon attempt: GetSerialization raises what Connect kept, lets the
// validator check the second factor with what the user typed, and packs the logon for Windows,
// or ends the attempt (refused, aborted, timed out) as the answer table of the tile says.
#include <string>
#include <vector>

#include "com/provider_clsid.h"
#include "environment/environment.h"
#include "identity/security/credui_serialization.h"
#include "identity/security/kerberos_serialization.h"
#include "identity/security/negotiate_package.h"
#include "idp/authenticator.h"
#include "loginflow/flow/login_flow_resolver.h"
#include "identity/windows_user/windows_user.h"
#include "mfa/mfa_attempt_support.h"
#include "mfa/mfa_credential.h"
#include "platform/ole32.h"
#include "runtime/error_codes.h"
#include "runtime/exception.h"
#include "runtime/exceptions.h"
#include "runtime/log.h"
#include "runtime/secure_buffer.h"
#include "runtime/seams.h"
#include "runtime/text_conversion.h"
#include "storage/ncrypt/biometric_secret.h"
#include "tiles/field_ids.h"
#include "validators/validator.h"

namespace kestrov {

namespace {

constexpr std::int32_t kInternalError = nc::err::QV_VALIDATION_INTERNAL_ERROR;
constexpr std::int32_t kPasswordMissing = nc::err::LOGON_PASSWORD_MISSING;
constexpr std::int32_t kFailed = nc::err::QV_EFAIL;
constexpr char kNoValidator[] = "Credential validaton is in an ivalid state with no validator.";

nc::SecureBuffer toUtf8(const nc::SecureWString& text)
{
    return nc::wideToUtf8Secure(text.c_str(), text.length());
}

}  // namespace

HRESULT MFACredential::GetSerializationInternal(
    CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs, LPWSTR* ppszOptionalStatusText,
    CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    // A call refused for a null pointer changes nothing: no judgement, no screen drawn.
    if (pcpgsr == nullptr || pcpcs == nullptr || ppszOptionalStatusText == nullptr ||
        pcpsiOptionalStatusIcon == nullptr)
        return E_INVALIDARG;
    // Every road judges what the tile kept from storage first: a password a finger read before
    // its account's change or a refusal is never sent (Connect asked no second factor for it).
    if (_droppedStaleRead(pcpgsr, ppszOptionalStatusText, pcpsiOptionalStatusIcon)) return S_OK;
    if (cpus == CPUS_CREDUI)
        return _getSerializationCredUI(pcpgsr, pcpcs, ppszOptionalStatusText,
                                       pcpsiOptionalStatusIcon);
    return _serializeByState(pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
}

bool MFACredential::_droppedStaleRead(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                      LPWSTR* ppszOptionalStatusText,
                                      CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    if (_keptReadStillRight()) return false;
    *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
    if (ppszOptionalStatusText != nullptr) *ppszOptionalStatusText = nullptr;
    if (pcpsiOptionalStatusIcon != nullptr) *pcpsiOptionalStatusIcon = CPSI_NONE;
    return true;
}

HRESULT MFACredential::_serializeByState(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                         LPWSTR* ppszOptionalStatusText,
                                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    if (pcpgsr == nullptr || pcpcs == nullptr || ppszOptionalStatusText == nullptr ||
        pcpsiOptionalStatusIcon == nullptr)
        return E_INVALIDARG;
    // The call's one read of the state: the tile kind's serialization (_mfaSerialization) is
    // the logon's, and never asks again.
    if (!_isChangePasswordState())
        return _mfaSerialization(pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
    *pcpgsr = CPGSR_RETURN_NO_CREDENTIAL_FINISHED;
    // The change screen shows no methods: the capability that satisfied the second factor stays
    // the attempt's, for the result the server hears once the change is done. What Connect kept
    // belongs to the logon, not to the change: a login-flow status that went stale while the
    // change screen showed must neither stop the change nor end the user's next attempt.
    if (_attempt()->takeError())
        nc::logging::debug("Dropping the error kept by Connect: the password change goes on");
    // Asked here, before the end's lock: the answer may ask the biometric framework.
    if (AttemptCall* frame = AttemptCall::of(this))
        frame->keepsTypedPassword = _shouldKeepTypedPassword();
    return _endCall(pcpgsr, [&] {
        return _serializeChangePassword(pcpgsr, pcpcs, ppszOptionalStatusText,
                                        pcpsiOptionalStatusIcon);
    });
}

HRESULT MFACredential::_mfaSerialization(CREDENTIAL_PROVIDER_GET_SERIALIZATION_RESPONSE* pcpgsr,
                                         CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                         LPWSTR* ppszOptionalStatusText,
                                         CREDENTIAL_PROVIDER_STATUS_ICON* pcpsiOptionalStatusIcon)
{
    // The call's own attempt: a reset on another thread meanwhile cancels its validator and
    // replaces the tile's record, never this one.
    const std::shared_ptr<MFAAttempt> call = _attempt();
    const std::shared_ptr<User> tileUser = call->user();
    if (pcpgsr == nullptr || pcpcs == nullptr || ppszOptionalStatusText == nullptr ||
        pcpsiOptionalStatusIcon == nullptr)
        return E_INVALIDARG;
    *pcpgsr = CPGSR_RETURN_NO_CREDENTIAL_FINISHED;
    // Every end of the attempt runs only while it is still the tile's (_endCall).
    const auto abort = [&](std::int32_t code) {
        return _endCall(pcpgsr, [&] {
            return _abortLogin(code, pcpgsr, pcpcs, ppszOptionalStatusText,
                               pcpsiOptionalStatusIcon);
        });
    };
    const auto timeOut = [&] {
        return _endCall(pcpgsr, [&] {
            return _timeoutLoginAttempt(pcpgsr, pcpcs, ppszOptionalStatusText,
                                        pcpsiOptionalStatusIcon);
        });
    };

    const nc::Capability selected = _capabilityTableSnapshot().GetSelectedCapability();
    call->setCapability(selected);
    const auto status = tileUser ? tileUser->getLoginFlowStatus() : std::nullopt;
    if (!status) {
        nc::logging::error("User login flow status not resolved, aborting login");
        return abort(kInternalError);
    }

    try {
        if (const std::exception_ptr stored = call->takeError()) std::rethrow_exception(stored);
        // Whatever LogonUI calls, and in whatever order, a status that refuses the user, sends
        // the user to a web form, or was never shown, never yields a logon.
        if (const std::int32_t refusal = _statusRefusal(*status); refusal != nc::err::SUCCESS) {
            nc::logging::error("The login flow status does not allow a logon (",
                               nc::LoginFlow::toString(*status), "), aborting login");
            if (refusal == nc::err::LOGON_TIMED_OUT) return timeOut();
            return abort(refusal);
        }
        const std::shared_ptr<nc::Validator> validator = call->validator();
        if (!validator) {
            // An attempt LogonUI never connected ended at the serialization's entry
            // (GetSerialization); this one was connected and has lost what it connected.
            nc::logging::error(kNoValidator);
            return abort(kInternalError);
        }
        if (validator->HasCancelled()) return abort(validator->GetErrorCode());
        if (const HRESULT updated = _updateCapabilityTime(); updated != S_OK)
            nc::logging::warn("failed to update capability time: ", updated);
        _setValidatorInputs();
        validator->SetCapability(selected.id, selected.type, selected.token_type);
        if (_hasUserPassword() && validator->GetPassword().empty())
            return abort(kPasswordMissing);
        switch (validator->Validate()) {
        case nc::Validator::InputRequired:
            return _endCall(pcpgsr, [&] {
                nc::logging::debug("Credential validation asked to reconfigure");
                *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
                return _reconfigureAction();
            });
        case nc::Validator::Done: {
            // The check may have waited for the server or a key: what the tile kept from
            // storage is judged again, and the block packed, in one hold of the kept passwords'
            // rows taken after every wait, so that no refusal deletes and no change replaces
            // the password between the judgement and the packing.
            const ncryptutil::KeptSecretsHold rows;
            if (_droppedStaleRead(pcpgsr, ppszOptionalStatusText, pcpsiOptionalStatusIcon))
                return S_OK;
            nc::seam(nc::seams::kSerializationJudged);
            if (AttemptCall* frame = AttemptCall::of(this)) frame->validated = validator;
            return _endCall(pcpgsr, [&] {
                // A Connect on LogonUI's other thread began another screen's attempt on this
                // record meanwhile (its validator replaced the one that passed): nothing is
                // handed out for a screen the user has left.
                if (call->validator() != validator) {
                    nc::logging::info("(Credential - Id=", getId(),
                                      ") - Another Connect replaced the validator that passed:"
                                      " nothing is handed out");
                    *pcpgsr = CPGSR_NO_CREDENTIAL_NOT_FINISHED;
                    return S_OK;
                }
                call->markValidated();
                const HRESULT packed = _serializeCredentials(pcpcs, false);
                if (SUCCEEDED(packed)) {
                    *ppszOptionalStatusText = nullptr;
                    *pcpsiOptionalStatusIcon = CPSI_SUCCESS;
                    *pcpgsr = CPGSR_RETURN_CREDENTIAL_FINISHED;
                    const nc::SecureBuffer& carried = validator->GetPassword();
                    _recordHandOut(HandOut::Kind::Logon,
                                   nc::utf8ToWideSecure(carried.c_str(), carried.size()));
                    // One second factor, one logon: an approval the validator holds must not
                    // pack a second one. A later serialization of this attempt finds no
                    // validator.
                    if (status->action == nc::LoginFlow::kAskForSecondFactor)
                        call->setValidator(nullptr);
                }
                return packed;
            });
        }
        default:
            nc::logging::error("Credential validator is in an ivalid state.");
            return abort(kInternalError);
        }
    } catch (const nc::TimeoutLoginException& e) {
        nc::logging::error(e.what());
        return timeOut();
    } catch (const nc::AbortLoginException& e) {
        nc::logging::error(e.what());
        if (nc::err::isConnectivityError(e.getCode())) {
            nc::getEnvironment().authenticator->InvalidateIsOnlineCache();
            nc::LoginFlow::LoginFlowResolver::getInstance().invalidateLFResolutions();
        }
        return abort(e.getCode());
    } catch (const nc::FailLoginException& e) {
        nc::logging::error(e.what());
        if (cpus == CPUS_CREDUI) throw;
        return _endCall(pcpgsr, [&] {
            return _failLogin(pcpgsr, pcpcs, ppszOptionalStatusText, pcpsiOptionalStatusIcon);
        });
    } catch (const nc::Exception& e) {
        nc::logging::error("Exception caught: (", e.getCode(), ") ", e.what());
        return abort(e.getCode());
    } catch (const std::exception& e) {
        nc::logging::error("std::exception caught: ", e.what());
        return abort(kFailed);
    } catch (...) {
        nc::logging::error("Unknown exception caught");
        return abort(kFailed);
    }
}

void MFACredential::_setValidatorInputs()
{
    nc::SecureBuffer password;
    {
        nc::SecureWString typed;
        if (SUCCEEDED(_getPassword(typed)))
            password = toUtf8(typed);
        else
            nc::logging::warn("failed to retrieve password");
    }
    nc::SecureBuffer otp;
    try {
        otp = toUtf8(uiManager.GetValueFromField(toIndex(FieldId::Otp)));
    } catch (const nc::Exception& e) {
        nc::logging::warn("failed to retrieve otp: ", e.what());
    }
    std::vector<nc::SecureBuffer> answers;
    try {
        answers.push_back(toUtf8(uiManager.GetValueFromField(toIndex(FieldId::KbAnswer3))));
        answers.push_back(toUtf8(uiManager.GetValueFromField(toIndex(FieldId::KbAnswer2))));
    } catch (const nc::Exception& e) {
        nc::logging::warn("failed to retrieve answer: ", e.what());
    }
    nc::SecureBuffer directoryPassword;
    try {
        directoryPassword = toUtf8(uiManager.GetValueFromField(toIndex(FieldId::AdPassword)));
    } catch (const nc::Exception&) {
        // The field is only there when the validator asked for it.
    }
    // Both callers have checked that the attempt has one.
    const std::shared_ptr<nc::Validator> validator = _attempt()->validator();
    validator->SetOTP(otp);
    validator->SetPassword(password);
    validator->SetADPassword(directoryPassword);
    validator->SetAnswers(answers);
}

HRESULT MFACredential::_serializeCredentials(CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs,
                                             bool fail)
{
    const std::shared_ptr<MFAAttempt> call = _attempt();
    const std::shared_ptr<User> tileUser = call->user();
    const std::shared_ptr<nc::Validator> validator = _packingValidator();
    if (!validator) {
        nc::logging::error(kNoValidator);
        throw nc::AbortLoginException(kInternalError, "Credential has no validator.");
    }
    nc::SecureWString password;
    if (fail) {
        password = nc::randomWString(25, 33, 126);
    } else {
        const nc::SecureBuffer& held = validator->GetPassword();
        password = nc::utf8ToWideSecure(held.c_str(), held.size());
    }
    HRESULT hr =
        cpus == CPUS_CREDUI
            ? security::SerializeUsingAuthenticationBuffer(password, flags, tileUser, pcpcs)
            : security::SerializeUsingKerberosStructure(password, cpus, tileUser, pcpcs);
    if (FAILED(hr)) return hr;
    ULONG package = 0;
    hr = security::GetNegotiateAuthPackage(&package);
    if (FAILED(hr)) {
        // LogonUI frees nothing after a failed call.
        attempt::discardPacked(pcpcs);
        return hr;
    }
    pcpcs->ulAuthenticationPackage = package;
    pcpcs->clsidCredentialProvider = GetProviderClsid();
    return S_OK;
}

}  // namespace kestrov
