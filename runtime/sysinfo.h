// What the library tells about the machine it runs on: computer name, operating-system version,
// uptime, the user the logon screen showed last, system locale, time zone, local address with its
// MAC address, and the process-wide product text. Texts are UTF-8 (the computer name is plain
// ANSI). Every function may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ntdll.h"

namespace sysinfo {

// The product text that the module's entry code records (only in a process that runs as
// LocalSystem): PRODUCT_NAME, a blank and PRODUCT_VERSION.
inline constexpr const char* PRODUCT_NAME = "Quorvane Velkora for Windows";
inline constexpr const char* PRODUCT_VERSION = "26.00.02";

// The NetBIOS computer name. Throws nc::Exception (4096 + the system error) when it cannot be read.
std::string GetLocalComputerName();

// The kernel's version record. Throws nc::Exception (1024) when "ntdll" cannot be loaded.
RTL_OSVERSIONINFOEXW GetOSVersionInfo();

// "<product name> <x64|x86> <major>.<minor>.<build>", such as "Windows 11 Pro x64 10.0.22631":
// the product name and processor architecture from the registry, the numbers from the kernel's
// version record (from the registry when the record cannot be had, after an ERROR line). A
// missing registry value throws the registry reader's exception, an empty one nc::Exception (1024).
std::string GetOSVersion();

// GetOSVersion(), computed once per process by the first call that succeeds.
std::string GetCachedOSVersion();

// Whole seconds since the system started.
std::int64_t GetUptimeSeconds();

// The user the logon screen showed last; empty when the registry does not say.
std::string GetLastLoggedOnUser();

// The system default locale name ("en-US"); empty when it cannot be read.
std::string GetLocaleName();

// The standard-time offset from UTC and the name of the zone in effect now:
// "(UTC+05:30) IST", "(UTC-03:30) NST", "(UTC+01:00) CEST".
std::string GetTimeZoneText();

// The machine's local IP address (IPv4 before global IPv6 before unique-local IPv6) and the MAC
// address that goes with it ("00:1a:2b:3c:4d:5e", empty when none is known) into the out texts;
// `macAddress` may be null. Returns 0, 1046 for a null `address`, 1135 when the machine has no
// usable address, or 4096 + the error of GetAdaptersAddresses.
std::int32_t GetLocalNetworkAddress(std::string* address, std::string* macAddress = nullptr);

// The process-wide product text: empty until set.
void SetProductName(const std::string& productName);
std::string GetProductName();

}  // namespace sysinfo
