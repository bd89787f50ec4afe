// nc::PINValidator: a PIN ("pin") that the server checks in one call.
#pragma once

#include <memory>
#include <string>

#include "validators/validator.h"

namespace nc {

class PINValidator : public Validator {
public:
    PINValidator(std::shared_ptr<User> user, std::string capabilityId, std::string capabilityType,
                 std::string tokenType);

    int Validate() override;
};

}  // namespace nc
