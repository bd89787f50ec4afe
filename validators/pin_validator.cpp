/*
 * Sends a typed PIN to the server through the authenticator of the environment and turns the
 * answer into Done or an exception. The base check and the empty-PIN check come first, so
 * incomplete input never costs a request.
 */
#include "validators/pin_validator.h"

#include <utility>

#include "environment/environment.h"
#include "idp/authenticator.h"
#include "runtime/exceptions.h"
#include "runtime/scope_trace.h"
#include "user_records/user/user.h"

namespace nc {

PINValidator::PINValidator(std::shared_ptr<User> user, std::string capabilityId,
                           std::string capabilityType, std::string tokenType)
        : Validator(std::move(user), std::move(capabilityId), std::move(capabilityType),
                    std::move(tokenType))
{
}

int PINValidator::Validate()
{
    QV_TRACE(logging::DEBUG);
    Validator::Validate();
    _requireField(otp_, 1431);
    const std::shared_ptr<Authenticator> authenticator = getEnvironment().authenticator;
    // Starts false, so an answer that leaves it unset counts as a refusal.
    bool valid = false;
    // A replaced attempt does not wait for the server's verdict.
    const std::int32_t code =
            _cancellableRequest([&] { return authenticator->ValidatePIN(*user_, otp_, &valid); });
    // The return code is judged before the verdict: a failed call ends the attempt and says
    // nothing about the PIN.
    if (code != 0) {
        throw AbortLoginException(code,
                                  "Failed to validate PIN: ret=" + std::to_string(code) + ".");
    }
    if (!valid) throw FailLoginException(1438, "Failed to validate PIN: valid_otp=0.");
    return Done;
}

}  // namespace nc
