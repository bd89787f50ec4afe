// Security identifiers, security descriptors and LSA status conversion of the stand-in.
#pragma once

#include "platform/safer.h"
#include "platform/windows_types.h"

using PSID = void*;
using PSECURITY_DESCRIPTOR = void*;
using SECURITY_DESCRIPTOR_CONTROL = WORD;
using PSECURITY_DESCRIPTOR_CONTROL = WORD*;
using SECURITY_INFORMATION = DWORD;
using PACL = void*;

struct SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

// A SID in its binary form: the sub-authorities follow the header.
struct SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
};
static_assert(sizeof(SID) == 12);

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24);

// The NT authority (S-1-5-...) and the relative id of the LocalSystem account under it.
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
// A SID with the most sub-authorities a SID can have (15).
constexpr DWORD SECURITY_MAX_SID_SIZE = 68;

// What kind of account a name or SID lookup found.
enum SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup = 2,
    SidTypeDomain = 3,
    SidTypeAlias = 4,
    SidTypeWellKnownGroup = 5,
    SidTypeDeletedAccount = 6,
    SidTypeInvalid = 7,
    SidTypeUnknown = 8,
    SidTypeComputer = 9,
};
using PSID_NAME_USE = SID_NAME_USE*;

struct SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
};
static_assert(sizeof(SID_AND_ATTRIBUTES) == 16);

struct TOKEN_USER {
    SID_AND_ATTRIBUTES User;
};
static_assert(sizeof(TOKEN_USER) == 16);

enum TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenIntegrityLevel = 25,
};

// A token's mandatory integrity label: the integrity level's SID (S-1-16-...), with the
// attribute SE_GROUP_INTEGRITY.
struct TOKEN_MANDATORY_LABEL {
    SID_AND_ATTRIBUTES Label;
};
static_assert(sizeof(TOKEN_MANDATORY_LABEL) == 16);

constexpr DWORD SE_GROUP_INTEGRITY = 0x00000020;

constexpr DWORD TOKEN_QUERY = 0x0008;

enum WELL_KNOWN_SID_TYPE {
    WinLocalSystemSid = 22,
    WinBuiltinAdministratorsSid = 26,
};

enum SE_OBJECT_TYPE {
    SE_UNKNOWN_OBJECT_TYPE = 0,
    SE_FILE_OBJECT = 1,
};

constexpr DWORD SDDL_REVISION_1 = 1;

constexpr SECURITY_DESCRIPTOR_CONTROL SE_OWNER_DEFAULTED = 0x0001;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PRESENT = 0x0010;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERIT_REQ = 0x0100;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_AUTO_INHERIT_REQ = 0x0200;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_AUTO_INHERITED = 0x0400;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_AUTO_INHERITED = 0x0800;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PROTECTED = 0x1000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SACL_PROTECTED = 0x2000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_RM_CONTROL_VALID = 0x4000;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_SELF_RELATIVE = 0x8000;

constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x00000001;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x00000002;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x00000004;

constexpr DWORD ERROR_INVALID_ACL = 1336;
constexpr DWORD ERROR_INVALID_SID = 1337;
constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
constexpr DWORD ERROR_NONE_MAPPED = 1332;

constexpr NTSTATUS STATUS_ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022u);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);

// Event types of the event log.
constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Logon types and providers of LogonUserW.
constexpr DWORD LOGON32_LOGON_INTERACTIVE = 2;
constexpr DWORD LOGON32_LOGON_NETWORK = 3;
constexpr DWORD LOGON32_LOGON_BATCH = 4;
constexpr DWORD LOGON32_LOGON_SERVICE = 5;
constexpr DWORD LOGON32_LOGON_UNLOCK = 7;
constexpr DWORD LOGON32_LOGON_NETWORK_CLEARTEXT = 8;
constexpr DWORD LOGON32_LOGON_NEW_CREDENTIALS = 9;
constexpr DWORD LOGON32_PROVIDER_DEFAULT = 0;

constexpr DWORD ERROR_LOGON_FAILURE = 1326;
constexpr DWORD ERROR_ACCOUNT_DISABLED = 1331;
constexpr DWORD ERROR_PASSWORD_EXPIRED = 1330;
constexpr DWORD ERROR_PASSWORD_MUST_CHANGE = 1907;
constexpr DWORD ERROR_PASSWORD_CHANGE_REQUIRED = 1938;

extern "C" {

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR sddl, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* descriptorSize);
BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  SECURITY_DESCRIPTOR_CONTROL bitsOfInterest,
                                  SECURITY_DESCRIPTOR_CONTROL bitsToSet);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  PSECURITY_DESCRIPTOR_CONTROL control, LPDWORD revision);

// Reads the owner of a file or folder. The descriptor is freed with LocalFree; the owner SID
// points into it.
DWORD GetNamedSecurityInfoW(LPCWSTR objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION securityInfo, PSID* owner, PSID* group,
                            PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor);

BOOL IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);

ULONG LsaNtStatusToWinError(NTSTATUS status);

// Builds a SID of `count` (1 to 8) sub-authorities; the caller frees it with FreeSid.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD subAuthority0,
                              DWORD subAuthority1, DWORD subAuthority2, DWORD subAuthority3,
                              DWORD subAuthority4, DWORD subAuthority5, DWORD subAuthority6,
                              DWORD subAuthority7, PSID* sid);
PVOID FreeSid(PSID sid);
BOOL EqualSid(PSID first, PSID second);

// The SID's text form ("S-1-5-18"), allocated with LocalAlloc; the caller frees it with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* stringSid);

// Looks an account name up (`systemName` must be null or empty) in what the simulated machine
// knows (platform/sim/domain_accounts.h):
// - the computer's own name: the computer SID, the computer name as the domain, SidTypeDomain;
// - a local account, as "demo", ".\demo" or "QV-WKS01\demo": the computer name as its domain;
// - an account of the computer's domain or of a trusted one, as "CORP\jdoe" (flat or DNS domain
//   name), by its UPN, or as a bare name after the local accounts: the domain's flat name;
// - an Azure AD account as "AzureAD\<upn>": the domain "AzureAD".
// Accounts give SidTypeUser. Any other name fails with ERROR_NONE_MAPPED, an account of an
// unreachable domain with that domain's error. Calls are counted and recorded, and can be held
// (platform/sim/calls.h).
//
// `*sidSize` is the SID buffer's size in bytes and `*domainLength` the domain buffer's size in
// characters, terminator included. When either buffer is missing or too small the call fails with
// ERROR_INSUFFICIENT_BUFFER and both sizes are set to what is needed (the domain's with its
// terminator), so a first call with no buffers learns them. On success `*sidSize` is the SID's
// size and `*domainLength` the domain's length without the terminator.
BOOL LookupAccountNameW(LPCWSTR systemName, LPCWSTR accountName, PSID sid, LPDWORD sidSize,
                        LPWSTR referencedDomainName, LPDWORD domainLength, PSID_NAME_USE use);

// The account of `sid` (`systemName` null or empty), as LookupAccountNameW knows the accounts: its
// name and domain (a local account's domain is the computer name; an Azure AD account's is
// "AzureAD" with its short name). Texts in UTF-8, the ANSI code page of this system. The same
// two-call size protocol: `*nameLength` and `*domainLength` are sizes in characters with the
// terminator; a missing or short buffer fails with ERROR_INSUFFICIENT_BUFFER and sets both
// needed sizes; success sets the lengths without terminators. An unknown SID fails with
// ERROR_NONE_MAPPED, an invalid one with ERROR_INVALID_SID. Counted, recorded and holdable.
BOOL LookupAccountSidA(LPCSTR systemName, PSID sid, LPSTR name, LPDWORD nameLength,
                       LPSTR referencedDomainName, LPDWORD domainLength, PSID_NAME_USE use);

// "S-1-5-21-..." to a SID allocated with LocalAlloc (free it with LocalFree); text that is not a
// SID fails with ERROR_INVALID_SID.
BOOL ConvertStringSidToSidA(LPCSTR stringSid, PSID* sid);
// The same for a UTF-16 text: "S-1-16-8192" to a SID allocated with LocalAlloc (free it with
// LocalFree); text that is not a SID fails with ERROR_INVALID_SID.
BOOL ConvertStringSidToSidW(LPCWSTR stringSid, PSID* sid);
// The SID's text form, allocated with LocalAlloc; free it with LocalFree.
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* stringSid);

// Opens the access token of the calling process, given as GetCurrentProcess(); the caller closes
// it with CloseHandle. The token's user is the simulated process's user at the time of the call.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);

// Reads TokenUser (needs TOKEN_QUERY): a TOKEN_USER whose SID follows it in the buffer.
// `*returnLength` gets the size needed; a buffer that is too small fails with
// ERROR_INSUFFICIENT_BUFFER.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass,
                         LPVOID information, DWORD length, PDWORD returnLength);

// Sets TokenIntegrityLevel: a TOKEN_MANDATORY_LABEL with a valid SID and the attribute
// SE_GROUP_INTEGRITY, `length` at least the label and the SID; the token records the SID. Any
// other class fails with ERROR_INVALID_PARAMETER, a short length with ERROR_BAD_LENGTH, an
// invalid SID with ERROR_INVALID_SID.
BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass,
                         LPVOID information, DWORD length);

// ---- Event log ----------------------------------------------------------------------------------
// The simulated machine writes each event to syslog, with the source as the ident, and keeps it
// for tests (platform/sim/diagnostics.h).

// Opens the source `sourceName` on the local computer (`uncServerName` null or empty; any other
// server fails with ERROR_INVALID_PARAMETER, as does a missing source). The handle is closed with
// DeregisterEventSource.
HANDLE RegisterEventSourceW(LPCWSTR uncServerName, LPCWSTR sourceName);

// Writes one event: `numStrings` texts from `strings` and `dataSize` bytes of `rawData`. An
// unknown handle fails with ERROR_INVALID_HANDLE, a missing text with ERROR_INVALID_PARAMETER.
BOOL ReportEventW(HANDLE eventLog, WORD type, WORD category, DWORD eventId, PSID userSid,
                  WORD numStrings, DWORD dataSize, LPCWSTR* strings, LPVOID rawData);

BOOL DeregisterEventSource(HANDLE eventLog);

// ---- Password check -----------------------------------------------------------------------------

// Logs a user of the simulated machine's local accounts (platform/sim/accounts.h) on: the domain
// must be null, empty, "." or the computer's name (letter case does not matter) and the password
// the account's, exactly. The token, whose user is the account's SID, is closed with CloseHandle.
// A wrong name, domain or password fails with ERROR_LOGON_FAILURE, a disabled account with
// ERROR_ACCOUNT_DISABLED; an unknown logon type or provider, or a missing token pointer, with
// ERROR_INVALID_PARAMETER. A missing password is the empty one. Every call is recorded, without
// its password.
BOOL LogonUserW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD logonType,
                DWORD logonProvider, PHANDLE token);
// The same with texts in the ANSI code page (UTF-8 on this system).
BOOL LogonUserA(LPCSTR userName, LPCSTR domain, LPCSTR password, DWORD logonType,
                DWORD logonProvider, PHANDLE token);
}
