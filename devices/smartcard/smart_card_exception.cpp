/*
 * Turns a failed call's status into an exception: each public constructor copies the status to the
 * heap and delegates to the private one.
 */
#include "devices/smartcard/smart_card_exception.h"

#include "runtime/error_codes.h"

namespace nc::smartcard {

// The copy keeps its concrete type, so nothing is sliced off.
SmartCardException::SmartCardException(const std::string& operation,
                                       const nc::err::WinScardError& error)
    : SmartCardException(operation, std::make_shared<nc::err::WinScardError>(error))
{
}

SmartCardException::SmartCardException(const std::string& operation,
                                       const SecurityStatusError& error)
    : SmartCardException(operation, std::make_shared<SecurityStatusError>(error))
{
}

// The base is initialized before error_, so the text is read before the pointer is moved from.
SmartCardException::SmartCardException(const std::string& operation,
                                       std::shared_ptr<const nc::err::SystemError> error)
    : nc::Exception(nc::err::GENERIC_ERROR, operation, error->toString()), error_(std::move(error))
{
}

}  // namespace nc::smartcard
