// The serialization of a smart-card logon: a packed KERB_CERTIFICATE_LOGON (or, to unlock, a
// KERB_CERTIFICATE_UNLOCK_LOGON) with an empty domain and user name and the protected PIN,
// followed by the KERB_SMARTCARD_CSP_INFO that names the card, reader, key container and
// cryptographic provider.
#pragma once

#include <utility>

#include "devices/smartcard/smart_card_info.h"
#include "platform/credentialprovider.h"
#include "platform/windows_types.h"
#include "runtime/secure_buffer.h"

namespace kestrov::security {

// A packed block and its size in bytes, {0, null} when none could be made.
using PackedLogon = std::pair<ULONG, BYTE*>;

// Packs the logon into one zeroed CoTaskMemAlloc block, the caller's to free: the header (72
// bytes, 80 with `unlock`), the protected PIN with its terminators counted in both lengths and
// padded with zeros to a multiple of 8, then the CSP information (its 40-byte head and the four
// names, each NUL-terminated, padded to a multiple of 8). The sizes and offsets are logged at
// XTRCE, never the PIN.
//
// Throws nc::Exception with ProtectPassword's HRESULT as code ("Unable to protect credential")
// when the PIN cannot be protected. Gives {0, null} when the block cannot be allocated (with an
// ERROR line) or when the PIN or the names are too long for the structure's counts.
PackedLogon KerbCertificateLogonCreate(const nc::SecureWString& pin,
                                       const nc::smartcard::SmartCardInfo& card, bool unlock);

// Puts a copy of that block into `serialization` with the Negotiate package's id and the
// provider's CLSID; the block made for it is wiped and freed on every path.
//
// Throws nc::Exception: code 1046 "Unable to properly serialize
// CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION logon structure" when no block could be made or
// copied, the package lookup's HRESULT "Unable to NegotiateAuthPackage" when the lookup fails
// (the copy is then wiped and freed and the serialization's buffer and size are null and 0),
// nc::InvalidArgument for a null serialization. Otherwise the serialization is left as it was.
void SerializeUsingCertificateLogon(const nc::SecureWString& pin,
                                    const nc::smartcard::SmartCardInfo& card, bool unlock,
                                    CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* serialization);

}  // namespace kestrov::security
