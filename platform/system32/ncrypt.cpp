// Stand-in for "ncrypt"'s secret protection (DPAPI-NG), built into the simulated machine's system
// folder as libncrypt.so. It forwards to the simulated machine (platform/sim/dpapi_ng.h); its
// references to the machine resolve when it is loaded, against the libqvplatform.so that the
// process has loaded already.
#include "platform/ncrypt_protect.h"
#include "platform/sim/dpapi_ng_state.h"

extern "C" SECURITY_STATUS NCryptCreateProtectionDescriptor(LPCWSTR rule, DWORD flags,
                                                            NCRYPT_DESCRIPTOR_HANDLE* descriptor)
{
    return qvsim::detail::createProtectionDescriptor(rule, flags, descriptor);
}

extern "C" SECURITY_STATUS NCryptCloseProtectionDescriptor(NCRYPT_DESCRIPTOR_HANDLE descriptor)
{
    return qvsim::detail::closeProtectionDescriptor(descriptor);
}

extern "C" SECURITY_STATUS NCryptGetProtectionDescriptorInfo(NCRYPT_DESCRIPTOR_HANDLE descriptor,
                                                             const NCRYPT_ALLOC_PARA* memory,
                                                             DWORD infoType, void** info)
{
    return qvsim::detail::getProtectionDescriptorInfo(descriptor, memory, infoType, info);
}

extern "C" SECURITY_STATUS NCryptProtectSecret(NCRYPT_DESCRIPTOR_HANDLE descriptor, DWORD flags,
                                               const BYTE* data, ULONG dataBytes,
                                               const NCRYPT_ALLOC_PARA* memory, HWND window,
                                               BYTE** blob, ULONG* blobBytes)
{
    return qvsim::detail::protectSecret(descriptor, flags, data, dataBytes, memory, window, blob,
                                        blobBytes);
}

extern "C" SECURITY_STATUS NCryptUnprotectSecret(NCRYPT_DESCRIPTOR_HANDLE* descriptor, DWORD flags,
                                                 const BYTE* blob, ULONG blobBytes,
                                                 const NCRYPT_ALLOC_PARA* memory, HWND window,
                                                 BYTE** data, ULONG* dataBytes)
{
    return qvsim::detail::unprotectSecret(descriptor, flags, blob, blobBytes, memory, window,
                                          data, dataBytes);
}
