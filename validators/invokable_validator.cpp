/*
 * Drives a passcode login in two rounds: one Validate call has the server send the passcode and
 * returns InputRequired, and a later one submits what was typed into otp_. The rounds are linked
 * by step_, which moves to Invoked only once the server has answered the delivery request with 0.
 * Both requests go through _cancellableRequest, and failures leave as exceptions.
 */
#include "validators/invokable_validator.h"

#include <utility>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "runtime/exceptions.h"
#include "runtime/scope_trace.h"
#include "user_records/user/user.h"

namespace nc {

InvokableValidator::InvokableValidator(std::shared_ptr<User> user, std::string capabilityId,
                                       std::string capabilityType, std::string tokenType)
        : Validator(std::move(user), std::move(capabilityId), std::move(capabilityType),
                    std::move(tokenType))
{
}

int InvokableValidator::Validate()
{
    QV_TRACE(logging::DEBUG);
    Validator::Validate();
    switch (step_.load()) {
    case Initial: return Invoke();
    case Invoked: return ValidateOTP();
    default: _throwInvalidStep("InvokableValidator");
    }
}

int InvokableValidator::Invoke()
{
    QV_TRACE(logging::DEBUG);
    const std::shared_ptr<Authenticator> authenticator = getEnvironment().authenticator;
    // A replaced attempt does not wait for the server to send its code.
    const std::int32_t code = _cancellableRequest(
            [&] { return authenticator->Invoke(*user_, capabilityType_, capabilityId_); });
    if (code != 0) throw AbortLoginException(code, "Invoke failed: " + std::to_string(code) + ".");
    // Not reached when the delivery fails, so the step is not advanced and another Validate asks
    // the server to deliver again.
    step_.store(Invoked);
    return InputRequired;
}

int InvokableValidator::ValidateOTP()
{
    QV_TRACE(logging::DEBUG);
    _requireField(otp_, 1431);
    const std::shared_ptr<Authenticator> authenticator = getEnvironment().authenticator;
    bool valid = false;
    // A replaced attempt does not wait for the server's verdict.
    const std::int32_t code = _cancellableRequest(
            [&] { return authenticator->ValidateOTP(*user_, "", otp_, &valid); });
    if (code != 0) {
        throw AbortLoginException(
                code, "OTP validation encountered an error: " + std::to_string(code) + ".");
    }
    // A refused passcode raises FailLoginException, a failed request AbortLoginException. Neither
    // path changes the step here, so a further Validate checks otp_ again without a new delivery.
    if (!valid) throw FailLoginException(1438, "OTP is invalid.");
    return Done;
}

}  // namespace nc
