// Credential protection and authentication-buffer packing of the stand-in.
//
// CredProtectW encrypts a credential text for this machine (AES-GCM under a random secret of the
// simulated machine, kept under the machine root so that it outlives the process) into a text of
// printable characters that starts with a marker of the stand-in's own and never holds the clear
// text; CredIsProtectedW tells such a text from a clear one. CredPackAuthenticationBufferW packs a
// user name and password into a KERB_INTERACTIVE_UNLOCK_LOGON block (platform/kerberos_logon.h),
// CredUnPackAuthenticationBufferW reads interactive logon blocks back, checking every offset and
// length against the buffer first.
//
// Failures of each function can be injected with qvsim::injectFailure; each pack call's flags are
// recorded (platform/sim/credentials.h).
#pragma once

#include "platform/windows_types.h"

using PBYTE = BYTE*;

enum CRED_PROTECTION_TYPE {
    CredUnprotected = 0,
    CredUserProtection = 1,     // only the protecting user can unprotect it
    CredTrustedProtection = 2,  // any process of this machine can unprotect it
    CredForSystemProtection = 3,
};
using PCRED_PROTECTION_TYPE = CRED_PROTECTION_TYPE*;
static_assert(sizeof(CRED_PROTECTION_TYPE) == 4);

// Flags of CredPackAuthenticationBufferW and CredUnPackAuthenticationBufferW.
constexpr DWORD CRED_PACK_PROTECTED_CREDENTIALS = 0x1;
constexpr DWORD CRED_PACK_WOW_BUFFER = 0x2;

// The credential dialog's flag asking for a buffer a 32-bit caller can read.
constexpr DWORD CREDUIWIN_PACK_32_WOW = 0x10000000;

// A protected credential that cannot be unprotected here (another machine's or another user's).
constexpr DWORD ERROR_NOT_CAPABLE = 775;

extern "C" {

// Protects the first `credentialChars` characters of `credentials` (up to a NUL among them):
// for this machine (`asSelf` FALSE, CredTrustedProtection) or for the process's user (`asSelf`
// TRUE, CredUserProtection). `*maxChars` gives the room of `protectedCredentials` in characters
// and receives the characters the protected text needs, its terminator counted; a null or short
// output fails with ERROR_INSUFFICIENT_BUFFER. Null `credentials` or `maxChars`:
// ERROR_INVALID_PARAMETER.
BOOL CredProtectW(BOOL asSelf, LPWSTR credentials, DWORD credentialChars,
                  LPWSTR protectedCredentials, DWORD* maxChars,
                  CRED_PROTECTION_TYPE* protectionType);

// TRUE with CredUnprotected for a clear text, with the protection type for a text CredProtectW
// made (whether or not it can be unprotected here). A null argument: FALSE,
// ERROR_INVALID_PARAMETER.
BOOL CredIsProtectedW(LPWSTR credentials, CRED_PROTECTION_TYPE* protectionType);

// Packs `userName` (split at its first backslash into domain and user name) and `password` into
// a KERB_INTERACTIVE_UNLOCK_LOGON block (MessageType KerbInteractiveLogon), the password protected
// for this machine only with CRED_PACK_PROTECTED_CREDENTIALS (an already protected password is
// kept). `*packedSize` gives the room in bytes and receives the size needed; a null or short
// buffer fails with ERROR_INSUFFICIENT_BUFFER. Other flags than CRED_PACK_PROTECTED_CREDENTIALS
// and CRED_PACK_WOW_BUFFER, null texts or size, or a text longer than a counted string holds:
// ERROR_INVALID_PARAMETER.
BOOL CredPackAuthenticationBufferW(DWORD flags, LPWSTR userName, LPWSTR password,
                                   PBYTE packedCredentials, DWORD* packedSize);

// Reads a packed KERB_INTERACTIVE_LOGON or KERB_INTERACTIVE_UNLOCK_LOGON (MessageType
// KerbInteractiveLogon or KerbWorkstationUnlockLogon): user name, domain and password, each
// NUL-terminated. Each count gives the room of its buffer in characters and receives the
// characters needed, terminator counted; when any buffer is null or short, all three counts are
// set and the call fails with ERROR_INSUFFICIENT_BUFFER. With CRED_PACK_PROTECTED_CREDENTIALS a
// protected password comes out clear (the size probe does not decrypt: it asks room for the
// protected text), and one that cannot be unprotected here fails with ERROR_NOT_CAPABLE; without
// it the password comes out as carried. A buffer whose structure or strings do not lie inside
// `authBufferSize` bytes, another message type, unknown flags or a null count:
// ERROR_INVALID_PARAMETER.
BOOL CredUnPackAuthenticationBufferW(DWORD flags, PVOID authBuffer, DWORD authBufferSize,
                                     LPWSTR userName, DWORD* maxUserName, LPWSTR domainName,
                                     DWORD* maxDomainName, LPWSTR password, DWORD* maxPassword);
}
