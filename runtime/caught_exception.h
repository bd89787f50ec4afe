// How background work and the provider's creation describe an exception they caught and do not
// pass on.
#pragma once

#include <string>
#include <string_view>

namespace nc {

// Call only inside a catch handler. The text of the exception being handled: an nc::Exception
// as "Exception caught: (<code>) <message>", another standard exception as
// "std::exception caught: <text>", anything else as `unknown`.
std::string caughtExceptionText(std::string_view unknown = "Unknown exception caught");

// Call only inside a catch handler. Logs caughtExceptionText() at ERROR, after `prefix`.
void logCaughtException(const std::string& prefix) noexcept;

}  // namespace nc
