/*
 * Logs the banner from sysinfo values that are each read just before their own line is written.
 */
#include "runtime/startup_banner.h"

#include "runtime/log.h"
#include "runtime/sysinfo.h"

namespace nc::logging {
namespace {

constexpr const char* kFrame =
    "*********************************************************************";

}  // namespace

void writeStartupBanner()
{
    info(kFrame);
    // Throws when GetComputerNameA fails, which leaves only the opening frame in the log.
    info("***  LocalComputerName: '", sysinfo::GetLocalComputerName(), "'");
    info("***  OSVersion: '", sysinfo::GetCachedOSVersion(), "'");
    info("***  Uptime: '", sysinfo::GetUptimeSeconds(), "'");
    info("***  LocalLanguageName: '", sysinfo::GetLocaleName(), "'");
    info("***  TimeZone: '", sysinfo::GetTimeZoneText(), "'");
    // Empty unless SetProductName has run earlier in the process.
    info("***  ProductName: '", sysinfo::GetProductName(), "'");
    info(kFrame);
}

}  // namespace nc::logging
