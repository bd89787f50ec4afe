// nc::KBQuestionsValidator: security questions ("kbq"). The first Validate asks the tile for the
// answers; the next one sends every answer to the server, in the order of the questions, and
// fails when any was wrong.
#pragma once

#include <memory>
#include <string>

#include "validators/validator.h"

namespace nc {

class KBQuestionsValidator : public Validator {
public:
    KBQuestionsValidator(std::shared_ptr<User> user, std::string capabilityId,
                         std::string capabilityType, std::string tokenType);

    int Validate() override;
};

}  // namespace nc
