// The banner that opens the log of a process: computer, operating system, uptime, language, time
// zone and product, framed by lines of asterisks.
#pragma once

namespace nc::logging {

// Writes the banner's eight INFO lines. The values are computed even when INFO lines are not
// written; an exception of one of them reaches the caller, and the lines after it are not written.
void writeStartupBanner();

}  // namespace nc::logging
