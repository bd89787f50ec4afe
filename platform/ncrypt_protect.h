// DPAPI-NG, the secret protection of the key storage library "ncrypt", which the module loads at
// run time: protection descriptors made from a rule text, and secrets protected under one into a
// blob that only unprotects for what the rule names. The library is a stand-in in the simulated
// machine's system folder (platform/system32); libqvplatform.so does not export these functions.
//
// The stand-in knows one rule, "LOCAL=user" (letter case ignored): the blob unprotects only on
// this machine (under the same machine root) for the user the process runs as when it protects.
// The blob is sealed with AES-256-GCM under a random secret of the machine, with the rule and the
// user's SID authenticated (platform/sim/dpapi_ng.h).
#pragma once

#include <cstddef>

#include "platform/ncrypt.h"
#include "platform/windows_types.h"

// A protection descriptor. Opaque: only the stand-in looks behind it.
struct QvProtectionDescriptor;
using NCRYPT_DESCRIPTOR_HANDLE = QvProtectionDescriptor*;

// The caller's own allocator for the buffers a call hands back; without one they come from
// LocalAlloc and go back with LocalFree.
using PFN_NCRYPT_ALLOC = LPVOID (*)(SIZE_T bytes);
using PFN_NCRYPT_FREE = void (*)(LPVOID block);

struct NCRYPT_ALLOC_PARA {
    DWORD cbSize;  // sizeof(NCRYPT_ALLOC_PARA)
    PFN_NCRYPT_ALLOC pfnAlloc;
    PFN_NCRYPT_FREE pfnFree;
};
static_assert(offsetof(NCRYPT_ALLOC_PARA, pfnAlloc) == 8);
static_assert(offsetof(NCRYPT_ALLOC_PARA, pfnFree) == 16);
static_assert(sizeof(NCRYPT_ALLOC_PARA) == 24);

// A blob that does not unprotect here: altered, made on another machine or for another user.
constexpr SECURITY_STATUS NTE_BAD_DATA = static_cast<SECURITY_STATUS>(0x80090005u);

constexpr SECURITY_STATUS NTE_NO_MEMORY = static_cast<SECURITY_STATUS>(0x8009000Eu);

// NCryptGetProtectionDescriptorInfo: the rule text of the descriptor.
constexpr DWORD NCRYPT_PROTECTION_INFO_TYPE_DESCRIPTOR_STRING = 0x00000001;

extern "C" {

// Exported by the "ncrypt" library only; load it at run time. Every call is recorded with its
// rule and flags, and a test can fail any of them with qvsim::injectFailure (the injected value
// is the returned status). A failed call also sets the thread's last error to its status.

// A descriptor for `rule`; flags must be 0 (else NTE_BAD_FLAGS). A null rule or output fails with
// NTE_INVALID_PARAMETER, a rule other than "LOCAL=user" with NTE_NOT_SUPPORTED. Counted until
// NCryptCloseProtectionDescriptor.
SECURITY_STATUS NCryptCreateProtectionDescriptor(LPCWSTR rule, DWORD flags,
                                                 NCRYPT_DESCRIPTOR_HANDLE* descriptor);

// NTE_INVALID_HANDLE for a handle that is not an open descriptor.
SECURITY_STATUS NCryptCloseProtectionDescriptor(NCRYPT_DESCRIPTOR_HANDLE descriptor);

// With NCRYPT_PROTECTION_INFO_TYPE_DESCRIPTOR_STRING, `*info` gets the rule text, NUL-terminated,
// in a buffer of the caller's allocator or of LocalAlloc.
SECURITY_STATUS NCryptGetProtectionDescriptorInfo(NCRYPT_DESCRIPTOR_HANDLE descriptor,
                                                  const NCRYPT_ALLOC_PARA* memory, DWORD infoType,
                                                  void** info);

// Protects `dataBytes` bytes (0 is accepted) under the descriptor's rule; flags: 0 or
// NCRYPT_SILENT_FLAG. The blob comes back in a buffer of the caller's allocator or of LocalAlloc.
SECURITY_STATUS NCryptProtectSecret(NCRYPT_DESCRIPTOR_HANDLE descriptor, DWORD flags,
                                    const BYTE* data, ULONG dataBytes,
                                    const NCRYPT_ALLOC_PARA* memory, HWND window, BYTE** blob,
                                    ULONG* blobBytes);

// The secret of a blob made by NCryptProtectSecret; flags: 0 or NCRYPT_SILENT_FLAG. A blob that
// does not unprotect here fails with NTE_BAD_DATA. `*descriptor`, when asked for, gets a new
// descriptor of the blob's rule, which the caller closes.
SECURITY_STATUS NCryptUnprotectSecret(NCRYPT_DESCRIPTOR_HANDLE* descriptor, DWORD flags,
                                      const BYTE* blob, ULONG blobBytes,
                                      const NCRYPT_ALLOC_PARA* memory, HWND window, BYTE** data,
                                      ULONG* dataBytes);
}

using NCryptCreateProtectionDescriptorFunction = decltype(&NCryptCreateProtectionDescriptor);
using NCryptCloseProtectionDescriptorFunction = decltype(&NCryptCloseProtectionDescriptor);
using NCryptGetProtectionDescriptorInfoFunction = decltype(&NCryptGetProtectionDescriptorInfo);
using NCryptProtectSecretFunction = decltype(&NCryptProtectSecret);
using NCryptUnprotectSecretFunction = decltype(&NCryptUnprotectSecret);
