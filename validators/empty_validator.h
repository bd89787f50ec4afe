// nc::EmptyValidator: the tile's placeholder while no attempt runs, and the validator of a logon
// that needs no second factor. Its Validate answers Done whatever it holds.
#pragma once

#include <memory>

#include "validators/validator.h"

namespace nc {

class EmptyValidator : public Validator {
public:
    explicit EmptyValidator(std::shared_ptr<User> user);

    int Validate() override;
};

}  // namespace nc
