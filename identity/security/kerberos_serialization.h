// The serialization of a password logon for the logon and unlock screens: a packed
// KERB_INTERACTIVE_UNLOCK_LOGON for the Negotiate package.
#pragma once

#include <memory>

#include "identity/windows_user/windows_user.h"
#include "platform/credentialprovider.h"
#include "runtime/secure_buffer.h"

namespace kestrov::security {

// Packs the user's domain, name and protected password into one CoTaskMemAlloc block (64 bytes
// of header, then the three texts without terminators, each MaximumLength Length + 2) and puts it
// into `serialization`'s rgbSerialization and cbSerialization; the package and CLSID are the
// caller's to set. MessageType: 2 for CPUS_LOGON, 7 for CPUS_UNLOCK_WORKSTATION, 0 for
// CPUS_CREDUI. The name is the UPN on a computer joined to Azure AD only (for a user not of this
// computer), else the user's logon name; the domain is the user's flat domain name.
//
// S_OK; E_INVALIDARG for a null user or serialization, or a text too long for a counted string;
// E_FAIL for another scenario; E_OUTOFMEMORY; the failure of ProtectPassword. On failure the
// serialization is untouched and nothing stays allocated. The protected password never outlives
// the call.
HRESULT SerializeUsingKerberosStructure(const nc::SecureWString& password,
                                        CREDENTIAL_PROVIDER_USAGE_SCENARIO scenario,
                                        std::shared_ptr<kestrov::User> user,
                                        CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization);

}  // namespace kestrov::security
