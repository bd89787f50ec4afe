// Internal recording of the simulated machine's diagnostics (platform/sim/diagnostics.h), shared
// by the stand-in's kernel and event-log functions.
#pragma once

#include <string>

namespace qvsim::detail {

void recordDebugOutput(std::string text);

}  // namespace qvsim::detail

#include <optional>

#include "platform/sim/diagnostics.h"
#include "platform/windows_types.h"

namespace qvsim::detail {

// Event sources: a new handle for the source, the source behind an open handle, and closing.
HANDLE openEventSource(std::string source);
std::optional<std::string> eventSource(HANDLE handle);
bool closeEventSource(HANDLE handle);

void recordEvent(EventLogEntry entry);

}  // namespace qvsim::detail
