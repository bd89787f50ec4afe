// The module's lines for the debugger (OutputDebugStringW): the entry points, the class factory,
// and the constructors, destructors and COM methods of the providers and tiles write them. They
// never reach the log file.
#pragma once

#include <string_view>

namespace kestrov {

// Sends a UTF-8 text to the debugger as UTF-16. Never throws.
void debugOutput(std::string_view text) noexcept;

}  // namespace kestrov
