// The serialization of a password for the credential dialog (CPUS_CREDUI): the buffer
// CredPackAuthenticationBufferW packs.
#pragma once

#include <memory>

#include "identity/windows_user/windows_user.h"
#include "platform/credentialprovider.h"
#include "runtime/secure_buffer.h"

namespace kestrov::security {

// Packs the user's qualified name and the password as typed (the dialog's caller may need it in
// clear, so CRED_PACK_PROTECTED_CREDENTIALS is not used) into a CoTaskMemAlloc block of the size
// the packer reports, and puts it into `serialization`'s rgbSerialization and cbSerialization.
// `credUIFlags` are those SetUsageScenario received: with CREDUIWIN_PACK_32_WOW the buffer is
// packed with CRED_PACK_WOW_BUFFER.
//
// S_OK; E_INVALIDARG for a null user or serialization; E_FAIL when the size probe does not fail
// with ERROR_INSUFFICIENT_BUFFER; E_OUTOFMEMORY; HRESULT_FROM_WIN32 of the last error when the
// packing itself fails (E_FAIL when that error would read as success). On failure the
// serialization is untouched and nothing stays allocated.
HRESULT SerializeUsingAuthenticationBuffer(const nc::SecureWString& password, DWORD credUIFlags,
                                           std::shared_ptr<kestrov::User> user,
                                           CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization);

}  // namespace kestrov::security
