// Internal state of what the simulated machine tells about itself, shared by the stand-in
// functions of libqvplatform.so and by the "ntdll" system library, whose reference to it resolves
// at load time against the loaded libqvplatform.so.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ntdll.h"

namespace qvsim::detail {

// The answer of the "ntdll" library's RtlGetVersion: the basic fields of the record always, the
// extended ones when its size field is that of RTL_OSVERSIONINFOEXW.
NTSTATUS getVersion(PRTL_OSVERSIONINFOW versionInformation);

// The system default locale name.
std::u16string systemLocaleName();

// One adapter of the machine, with its unicast addresses (AF_INET or AF_INET6).
struct AdapterRecord {
    std::string name;
    std::uint32_t index = 0;
    std::uint32_t ifType = 0;
    std::uint32_t operStatus = 0;
    std::vector<std::uint8_t> physicalAddress;  // at most 8 bytes
    std::vector<sockaddr_storage> addresses;
};

// The adapters the machine has now into `adapters`; a Win32 error code when the Linux machine's
// own adapters cannot be read, else ERROR_SUCCESS.
DWORD networkAdapters(std::vector<AdapterRecord>& adapters);

}  // namespace qvsim::detail
