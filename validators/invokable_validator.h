// nc::InvokableValidator: methods where the server delivers a passcode that the user then types:
// "call", "sms", "email", "push" (a passcode sent to the app) and "help_desk". The first Validate
// has the server deliver it and asks the tile for input; the next one has the server check it.
#pragma once

#include <memory>
#include <string>

#include "validators/validator.h"

namespace nc {

class InvokableValidator : public Validator {
public:
    InvokableValidator(std::shared_ptr<User> user, std::string capabilityId,
                       std::string capabilityType, std::string tokenType);

    int Validate() override;

    // Has the server deliver the passcode; InputRequired on success.
    int Invoke();
    // Has the server check the typed passcode; Done when it is valid.
    int ValidateOTP();
};

}  // namespace nc
