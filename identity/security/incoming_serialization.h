// Reading the serializations LogonUI hands the provider when a logon arrives already filled in
// (a Remote Desktop client sends its user's name and password, or redirects a smart card): which
// structure a buffer holds, the user of a Kerberos interactive logon, and the PIN and card of a
// certificate logon. Every buffer is checked against its size before anything in it is read; a
// buffer that fails is treated as the invalid structure of the operation. The parsers throw.
#pragma once

#include <memory>
#include <optional>

#include "devices/smartcard/smart_card_info.h"
#include "platform/credentialprovider.h"
#include "runtime/secure_buffer.h"

namespace kestrov {
class User;
}

namespace kestrov::security {

// The buffer's first 32-bit value, its KERB_LOGON_SUBMIT_TYPE. A null buffer, or one shorter
// than that value, raises nc::InvalidArgument 1024.
int GetKerbLogonSubmitType(const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION& pcpcs);

// The user a KERB_INTERACTIVE_LOGON names, found or made in the process's user cache, with the
// logon's password set on it (decrypted when the client protected it and it can be decrypted
// here, else as carried). A null pointer raises nc::InvalidArgument 1024; a buffer that is not a
// well-formed interactive logon logs "Invalid KerbInteractiveLogon structure" at ERROR and raises
// the same; an empty user name raises nc::Exception 1046; the cache's failure to make the user
// reaches the caller.
std::shared_ptr<User> KerbInteractiveLogonUnpackUser(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs);

// The PIN of a KERB_CERTIFICATE_LOGON as carried (the client may have protected it), every NUL
// its Length counts included. Empty for a null pointer; empty with a DEBUG line for anything but
// a well-formed certificate logon (the unlock form included).
nc::SecureWString KerbCertificateLogonExtractPin(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs);

// The card a certificate logon's CSP information names: reader, card, CSP and container, no
// instance id, virtual when the reader is a virtual smart card's. Nothing for a null pointer or
// an empty buffer; nothing with a DEBUG line for anything but a well-formed certificate logon
// with CSP information. The reader-type question's nc::smartcard::SmartCardException reaches
// the caller.
std::optional<nc::smartcard::SmartCardInfo> KerbCertificateLogonUnpackSmartcard(
    const CREDENTIAL_PROVIDER_CREDENTIAL_SERIALIZATION* pcpcs);

}  // namespace kestrov::security
