// Internal helpers of the stand-in's security functions, shared by its source files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/advapi32.h"

namespace qvsim::detail {

// "S-1-5-18" <-> the binary SID. Parsing fails on anything that is not a SID text.
std::optional<std::vector<std::uint8_t>> parseSid(const std::string& text);
std::string sidToString(const SID* sid);

// A self-relative security descriptor allocated with LocalAlloc, holding the access list text and
// an optional owner SID.
PSECURITY_DESCRIPTOR makeDescriptor(const std::string& sddl, SECURITY_DESCRIPTOR_CONTROL control,
                                    const std::vector<std::uint8_t>& owner);
bool isDescriptor(PSECURITY_DESCRIPTOR descriptor);
std::string descriptorSddl(PSECURITY_DESCRIPTOR descriptor);
SECURITY_DESCRIPTOR_CONTROL descriptorControl(PSECURITY_DESCRIPTOR descriptor);
void setDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL control);
PSID descriptorOwner(PSECURITY_DESCRIPTOR descriptor);

// Folder records of CreateDirectoryW and owner overrides, keyed by normalized absolute path.
void recordDirectory(const std::string& path, const std::string& sddl,
                     SECURITY_DESCRIPTOR_CONTROL control, const std::string& owner);
std::optional<std::string> ownerOverride(const std::string& path);

// The user the simulated process runs as (platform/sim/identity.h).
std::string processUserSid();

// Absolute, lexically normalized form of a path.
std::string normalizePath(const std::string& path);

}  // namespace qvsim::detail
