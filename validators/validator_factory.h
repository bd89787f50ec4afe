// The validator for a second-factor method, chosen by its type.
#pragma once

#include <memory>
#include <string>

#include "validators/validator.h"

namespace nc {

// A new validator for the method, already reset. An empty id or type, or "oath" without a token
// type, throws nc::InvalidArgument (1024) naming "cap_id", "cap_type" or "cap_token_type"; a type
// without a validator throws AbortLoginException 1425 "There is no validator for this capability".
// FIDO2 security keys are not offered yet: "fido2" is refused like an unknown type.
std::shared_ptr<Validator> GetValidatorForCapability(std::shared_ptr<User> user,
                                                     const std::string& capabilityId,
                                                     const std::string& capabilityType,
                                                     const std::string& tokenType);

}  // namespace nc
