// nc::OTPValidator: passcodes of OATH authenticators ("oath", token type "totp" or "hotp").
#pragma once

#include <memory>
#include <string>

#include "validators/validator.h"

namespace nc {

class OTPValidator : public Validator {
public:
    OTPValidator(std::shared_ptr<User> user, std::string capabilityId, std::string capabilityType,
                 std::string tokenType);

    int Validate() override;
};

}  // namespace nc
