// Internal to the stand-in: the simulated DPAPI-NG behind the "ncrypt" library, whose references
// to these functions resolve at load time against the loaded libqvplatform.so. Each one is the
// whole answer of the library's function of the same name (platform/ncrypt_protect.h).
#pragma once

#include "platform/ncrypt_protect.h"

namespace qvsim::detail {

SECURITY_STATUS createProtectionDescriptor(LPCWSTR rule, DWORD flags,
                                           NCRYPT_DESCRIPTOR_HANDLE* descriptor);
SECURITY_STATUS closeProtectionDescriptor(NCRYPT_DESCRIPTOR_HANDLE descriptor);
SECURITY_STATUS getProtectionDescriptorInfo(NCRYPT_DESCRIPTOR_HANDLE descriptor,
                                            const NCRYPT_ALLOC_PARA* memory, DWORD infoType,
                                            void** info);
SECURITY_STATUS protectSecret(NCRYPT_DESCRIPTOR_HANDLE descriptor, DWORD flags, const BYTE* data,
                              ULONG dataBytes, const NCRYPT_ALLOC_PARA* memory, HWND window,
                              BYTE** blob, ULONG* blobBytes);
SECURITY_STATUS unprotectSecret(NCRYPT_DESCRIPTOR_HANDLE* descriptor, DWORD flags,
                                const BYTE* blob, ULONG blobBytes,
                                const NCRYPT_ALLOC_PARA* memory, HWND window, BYTE** data,
                                ULONG* dataBytes);

}  // namespace qvsim::detail
