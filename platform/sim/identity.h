// Test controls of the simulated machine's identity and of the simulated process's user: the
// computer SID that LookupAccountNameW and the LSA policy report (with the computer name of
// platform/sim/domain.h), and
// the user in the process token (OpenProcessToken / GetTokenInformation), who is also the owner
// CreateDirectoryW records. The machine GUID is the registry value MachineGuid under
// "SOFTWARE\\Microsoft\\Cryptography"; tests change it with the registry controls
// (platform/sim/registry.h).
//
// Every function is thread-safe. qvsim::reset() restores the defaults below, closes every handle
// counted by openKernelHandles and puts the default MachineGuid back into the registry.
#pragma once

#include <cstddef>
#include <string>

#include "platform/sim/domain.h"

namespace qvsim {

inline constexpr const char* DEFAULT_COMPUTER_SID = "S-1-5-21-2841937561-1650374829-3904817265";
inline constexpr const char* DEFAULT_MACHINE_GUID = "7d3f9a2c-41e8-4b6d-9c05-e2a81f4d6b93";
inline constexpr const char* LOCAL_SYSTEM_SID = "S-1-5-18";

// The machine's SID (the account domain's), as text; a text that is not a SID throws
// std::invalid_argument.
void setComputerSid(const std::string& sid);
std::string computerSid();

// The user the simulated process runs as; LocalSystem until set. A text that is not a SID throws
// std::invalid_argument.
void setProcessUserSid(const std::string& sid);
std::string processUserSid();

// Handles not closed yet: tokens (OpenProcessToken, LogonUserW, SaferComputeTokenFromLevel), LSA
// policies (LsaOpenPolicy), processes and their threads (CreateProcessAsUserW), jobs and SAFER
// levels.
std::size_t openKernelHandles();

}  // namespace qvsim
