// Small operating-system and registry routines of the credential-provider layer: text forms of
// GUIDs and interface ids for the logs, the names of the other credential providers, the text of
// an NTSTATUS, the Azure AD user name from the logon cache, the DontDisplayLastUserName policy,
// the Windows version tests and the event-log writer used when the provider cannot start.
//
// Every routine answers from the system at the moment it is called, except the provider-name map
// of GetCredentialProviderName, which is read once per process. They log and fall back instead
// of throwing; only GetUserAzureUPNFromRegistry passes on a failure to list the logon cache.
#pragma once

#include <map>
#include <string>

#include "platform/windows_types.h"

namespace kestrov::util {

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}", lower-case hex digits.
std::string GuidToString(const GUID& guid);

// The name of a COM or credential-provider interface for traces, "*** UNKNOWN ***" for others.
std::string GetInterfaceName(REFIID riid);

// The name of a credential provider registered under "Credential Providers" or, failing that,
// under "PLAP Providers"; "Unknown name" for any other CLSID. The names are read on the first
// call and kept for the process.
std::string GetCredentialProviderName(REFCLSID clsid);

// The providers registered under `registryPath` (below HKEY_LOCAL_MACHINE): lower-case CLSID key
// name -> the key's default value. A key that cannot be listed gives an empty map, a provider
// whose name cannot be read is left out; both with an ERROR line.
std::map<std::string, std::string> GetCredentialProvidersMapByRegistryPath(
    const std::string& registryPath);

// The system's message text of an NTSTATUS (with its line end), or "" when there is none.
std::string NtStatusToString(NTSTATUS status);

// The identity name the Azure AD logon cache holds for the user's SID or, failing that, for the
// SAM-form name; "" when neither is found or both are empty. Throws the registry's exception when
// the cache itself cannot be listed.
std::string GetUserAzureUPNFromRegistry(const std::string& sid, const std::string& samName);

// The logon policy that hides the last user's name; false, with an ERROR line, when it cannot be
// read.
bool IsDontDisplayLastUserNameEnabled();

// Whether the system is at least major.minor with at least that service pack.
bool IsWindowsVersionOrGreater(WORD major, WORD minor, WORD servicePackMajor);
bool IsWindows8OrGreater();
bool IsLowerThanWindows8();
bool IsWindows10OrGreater();
bool IsLowerThanWindows10();

// One event of type EVENTLOG_SUCCESS, category 0, id 0, with the text as its only string, from the
// source "VelkoraForWindows"; nothing when the source cannot be opened.
void WriteEventLog(const std::string& text);

}  // namespace kestrov::util
