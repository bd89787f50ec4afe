/*
 * Answers Done at once, without running the base's Validate or sending any request.
 */
#include "validators/empty_validator.h"

#include <utility>

#include "runtime/scope_trace.h"

namespace nc {

EmptyValidator::EmptyValidator(std::shared_ptr<User> user) : Validator(std::move(user))
{
    Reset();
}

int EmptyValidator::Validate()
{
    QV_TRACE(logging::DEBUG);
    return Done;
}

}  // namespace nc
