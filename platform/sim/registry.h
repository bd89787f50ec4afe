// Test controls of the simulated HKEY_LOCAL_MACHINE hive that the registry functions
// (platform/registry.h) read. A path names a key below HKEY_LOCAL_MACHINE, its names separated by
// backslashes ("SOFTWARE\\Microsoft\\Cryptography"; "" is HKEY_LOCAL_MACHINE itself). Paths,
// names and texts are UTF-8; the empty value name is the key's default value. Key and value
// names compare without regard to letter case, as in Windows. A malformed path (an empty name
// inside it) throws std::invalid_argument.
//
// Every function is thread-safe. qvsim::reset() returns the hive to a new machine's content (only
// the MachineGuid value of platform/sim/identity.h under "SOFTWARE\\Microsoft\\Cryptography", the
// operating-system values of platform/sim/system_info.h and the value DontDisplayLastUserName 0
// under SYSTEM_POLICIES_KEY), closes every open handle and lifts every denial.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qvsim {

// Keys the credential provider reads: the other credential providers and the pre-logon access
// providers (one sub key per CLSID, "{...}", with the provider's name as its default value), the
// Azure AD logon cache (one sub key per identity provider, below it "Sid2Name\\<SID>" and
// "SAM_Name\\<name>" with the value "IdentityName"), and the logon policies.
inline constexpr const char* CREDENTIAL_PROVIDERS_KEY =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\Credential Providers";
inline constexpr const char* PLAP_PROVIDERS_KEY =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Authentication\\PLAP Providers";
inline constexpr const char* LOGON_CACHE_KEY = "SOFTWARE\\Microsoft\\IdentityStore\\LogonCache";
inline constexpr const char* SYSTEM_POLICIES_KEY =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";

// Creates the key and every missing key above it; an existing key is kept as it is.
void createRegistryKey(const std::string& path);

// Deletes the key with everything below it; false when it does not exist. Handles still open on
// a deleted key fail from then on with ERROR_KEY_DELETED.
bool deleteRegistryKey(const std::string& path);

// Each setter creates the key when it is missing and replaces a value of the same name.
// REG_SZ and REG_EXPAND_SZ are stored in UTF-16 with their terminating NUL; REG_MULTI_SZ as each
// string with its NUL followed by one more NUL.
void setRegistryString(const std::string& path, const std::string& name, const std::string& value);
void setRegistryExpandString(const std::string& path, const std::string& name,
                             const std::string& value);
void setRegistryMultiString(const std::string& path, const std::string& name,
                            const std::vector<std::string>& values);
void setRegistryDword(const std::string& path, const std::string& name, std::uint32_t value);
// Stores the bytes as given, with any type: REG_BINARY data, or a value whose bytes do not
// match its type (a string without its NUL, a two-byte REG_DWORD).
void setRegistryValue(const std::string& path, const std::string& name, std::uint32_t type,
                      std::vector<std::uint8_t> data);

// False when the key or the value does not exist.
bool deleteRegistryValue(const std::string& path, const std::string& name);

// While denied, RegOpenKeyExW of this key fails with ERROR_ACCESS_DENIED; the keys below it
// still open. The key is created when it is missing.
void denyRegistryAccess(const std::string& path, bool denied = true);

// Handles opened by RegOpenKeyExW and not closed yet.
std::size_t openRegistryHandles();

}  // namespace qvsim
