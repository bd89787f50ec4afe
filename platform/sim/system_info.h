// Test controls of what the simulated machine tells about itself: the version record that the
// "ntdll" system library's RtlGetVersion reports, the system default locale (GetLocaleInfoEx,
// platform/winnls.h) and the network adapters (GetAdaptersAddresses, platform/iphlpapi.h).
//
// Initially (and after qvsim::reset()) the machine is a 64-bit Windows 10 Pro 22H2 workstation,
// version 10.0.19045: the version record says so, and so do the registry values a new machine
// holds (platform/sim/registry.h) under WINDOWS_VERSION_KEY (ProductName,
// CurrentMajorVersionNumber, CurrentMinorVersionNumber, CurrentBuildNumber) and ENVIRONMENT_KEY
// (PROCESSOR_ARCHITECTURE); tests change those through the registry controls. No user has logged
// on yet: there is no LastLoggedOnUser value. The system locale is "en-US", and the adapters are
// the Linux machine's own (getifaddrs). Texts are UTF-8. Every function is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// ---- Operating-system version -------------------------------------------------------------------

inline constexpr const char* WINDOWS_VERSION_KEY =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr const char* ENVIRONMENT_KEY =
    "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
inline constexpr const char* DEFAULT_PRODUCT_NAME = "Windows 10 Pro";
inline constexpr const char* DEFAULT_PROCESSOR_ARCHITECTURE = "AMD64";

// The fields of the version record (RTL_OSVERSIONINFOEXW).
struct OsVersionRecord {
    std::uint32_t majorVersion = 10;
    std::uint32_t minorVersion = 0;
    std::uint32_t buildNumber = 19045;
    std::uint32_t platformId = 2;  // VER_PLATFORM_WIN32_NT
    std::string csdVersion;        // the service-pack text: at most 127 characters
    std::uint16_t servicePackMajor = 0;
    std::uint16_t servicePackMinor = 0;
    std::uint16_t suiteMask = 0x0100;  // single-user terminal services
    std::uint8_t productType = 1;      // 1 workstation, 2 domain controller, 3 server
};

// A service-pack text of more than 127 characters throws std::invalid_argument. The registry
// values stay as they are.
void setOsVersionRecord(const OsVersionRecord& record);
OsVersionRecord osVersionRecord();

// ---- System default locale ----------------------------------------------------------------------

// The locale name ("de-CH"): 1 to 84 characters (LOCALE_NAME_MAX_LENGTH with the terminator),
// else std::invalid_argument.
void setSystemLocale(const std::string& name);
std::string systemLocale();

// ---- Network adapters ---------------------------------------------------------------------------

// One adapter as GetAdaptersAddresses reports it.
struct NetworkAdapter {
    std::string name = "eth0";       // AdapterName, Description and FriendlyName
    std::uint32_t ifType = 6;        // IfType: IF_TYPE_ETHERNET_CSMACD; 24 is the software loopback
    std::uint32_t operStatus = 1;    // OperStatus: IfOperStatusUp; 2 is IfOperStatusDown
    std::vector<std::uint8_t> physicalAddress;  // 0 to 8 bytes
    std::vector<std::string> addresses;         // unicast addresses: "192.0.2.7", "2001:db8::7"
};

// Replaces the Linux machine's adapters with these, in this order; their interface indexes are
// 1, 2, ... An adapter with a physical address of more than 8 bytes, or an address that is not an
// IPv4 or IPv6 address in text form, throws std::invalid_argument and changes nothing.
void setNetworkAdapters(const std::vector<NetworkAdapter>& adapters);

// Back to the Linux machine's own adapters: each interface that getifaddrs lists, in the order of
// its first entry, with its IPv4 and IPv6 addresses and the hardware address of its packet
// socket address; the loopback interface is a software loopback, an Ethernet-like one
// IF_TYPE_ETHERNET_CSMACD, any other IF_TYPE_OTHER; it is up when it is up and running.
void useRealNetworkAdapters();

}  // namespace qvsim
