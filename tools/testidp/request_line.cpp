/*
 * Builds the log line from a finished record, appending the refusal and the time spent when the
 * record has them.
 */
#include "tools/testidp/request_line.h"

#include <cstdio>

namespace qvtestidp {

std::string requestLine(const RequestRecord& record)
{
    std::string line =
        record.request.method + " " + record.request.target + " -> " +
        (record.status == 0 ? std::string("no answer") : std::to_string(record.status)) + " (" +
        endpointName(record.endpoint) + ")";
    if (!record.refusal.empty()) line += " refused: " + record.refusal;
    if (record.timeSpent) {
        char spent[40];
        // The count is in nanoseconds, so 12,345,000 prints as 12.345 ms.
        std::snprintf(spent, sizeof spent, " (answered in %.3f ms)",
                      static_cast<double>(record.timeSpent->count()) / 1e6);
        line += spent;
    }
    return line;
}

}  // namespace qvtestidp
