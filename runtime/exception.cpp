/*
 * Stores the message and code of the base exception, then logs both from the constructor body,
 * once the members are set.
 */
#include "runtime/exception.h"

#include "runtime/error_codes.h"

namespace nc {

Exception::Exception(std::int32_t code, std::string message, const logging::Level& level)
    : message_(std::move(message)), code_(code)
{
    logCreation(level);
}

Exception::Exception(std::int32_t code, const std::string& context, const std::string& detail,
                     const logging::Level& level)
    : message_(context + ": " + detail), code_(code)
{
    logCreation(level);
}

// The constructor delegated to does the logging, so the body stays empty to avoid a second line.
Exception::Exception(const std::string& context, const std::string& detail,
                     const logging::Level& level)
    : Exception(err::GENERIC_ERROR, context, detail, level)
{
}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return message_.c_str(); }

std::int32_t Exception::getCode() const noexcept { return code_; }

void Exception::logCreation(const logging::Level& level) const
{
    // OFF returns before any text is built.
    if (level == logging::OFF) return;
    // The text is formed even when the current level will drop the line.
    const std::string text = "Exception: " + message_ + ", error: " + std::to_string(code_);
    // A level outside ERROR to XTRCE writes nothing.
    if (level >= logging::ERROR && level <= logging::XTRCE) logging::write(level, text);
}

}  // namespace nc
