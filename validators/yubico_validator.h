// nc::YubicoValidator: the one-time code a YubiKey types ("yubikey"), checked by the server in one
// call.
#pragma once

#include <memory>
#include <string>

#include "validators/validator.h"

namespace nc {

class YubicoValidator : public Validator {
public:
    YubicoValidator(std::shared_ptr<User> user, std::string capabilityId,
                    std::string capabilityType, std::string tokenType);

    int Validate() override;
};

}  // namespace nc
