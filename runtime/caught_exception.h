// The ERROR line that background work writes for an exception it caught and does not pass on.
#pragma once

#include <string>

namespace nc {

// Call only inside a catch handler. Logs the exception being handled at ERROR, after `prefix`:
// an nc::Exception as "Exception caught: (<code>) <message>", another standard exception as
// "std::exception caught: <text>", anything else as "Unknown exception caught".
void logCaughtException(const std::string& prefix) noexcept;

}  // namespace nc
