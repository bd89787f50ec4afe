// Readable GoogleTest output for the records of the simulated machine.
#pragma once

#include <ostream>

#include "platform/sim/diagnostics.h"

namespace qvsim {

inline void PrintTo(const EventLogEntry& entry, std::ostream* os)
{
    *os << "{source \"" << entry.source << "\", type " << entry.type << ", category "
        << entry.category << ", id " << entry.eventId << ", user \"" << entry.userSid
        << "\", strings [";
    for (const std::string& text : entry.strings) *os << " \"" << text << "\"";
    *os << " ], " << entry.data.size() << " bytes of data}";
}

}  // namespace qvsim
