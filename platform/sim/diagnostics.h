// Test controls of what the simulated machine records of the module's diagnostics: the events of
// the event log (RegisterEventSourceW / ReportEventW, platform/advapi32.h), which also go to
// syslog, and the texts sent to the debugger (OutputDebugStringW, platform/kernel32.h). Texts are
// UTF-8. Every function is thread-safe; qvsim::reset() empties both records and closes every
// event source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// One event as ReportEventW wrote it.
struct EventLogEntry {
    std::string source;            // the source it was registered with
    std::uint16_t type = 0;        // EVENTLOG_SUCCESS, EVENTLOG_ERROR_TYPE, ...
    std::uint16_t category = 0;
    std::uint32_t eventId = 0;
    std::string userSid;           // the SID's text, empty without one
    std::vector<std::string> strings;
    std::vector<std::uint8_t> data;

    bool operator==(const EventLogEntry&) const = default;
};

// The events written so far, oldest first.
std::vector<EventLogEntry> eventLog();
void clearEventLog();

// Event sources registered and not yet deregistered.
std::size_t openEventSources();

// The texts sent to the debugger so far, oldest first, each as it was sent.
std::vector<std::string> debugOutput();
void clearDebugOutput();

}  // namespace qvsim
