#include "validators/otp_validator.h"

#include <utility>

#include "runtime/exceptions.h"

namespace nc {

OTPValidator::OTPValidator(std::shared_ptr<User> user, std::string capabilityId,
                           std::string capabilityType, std::string tokenType)
        : Validator(std::move(user), std::move(capabilityId), std::move(capabilityType),
                    std::move(tokenType))
{
}

// Placeholder until the OATH validation lands.
int OTPValidator::Validate()
{
    Validator::Validate();
    throw AbortLoginException(1425, "OATH validation is not available yet.");
}

}  // namespace nc
