// nc::smartcard::SmartCardException: a failed smart-card or key storage call. The message is the
// operation, a colon, a blank and the status's text form; the program code is the generic 1024,
// and the status itself is read from the carried system error.
#pragma once

#include <memory>
#include <string>

#include "runtime/exception.h"
#include "runtime/system_error.h"

namespace nc::smartcard {

class SmartCardException : public nc::Exception {
public:
    // A WinSCard status.
    SmartCardException(const std::string& operation, const nc::err::WinScardError& error);
    // A key storage status.
    SmartCardException(const std::string& operation, const SecurityStatusError& error);

    const nc::err::SystemError& systemError() const noexcept { return *error_; }

private:
    SmartCardException(const std::string& operation, std::shared_ptr<const nc::err::SystemError> error);

    std::shared_ptr<const nc::err::SystemError> error_;  // shared by copies
};

}  // namespace nc::smartcard
