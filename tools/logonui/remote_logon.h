// The logon a Remote Desktop client hands to LogonUI, made by the host as such a client would:
// a packed block of the Kerberos structures in the Windows x64 layout (platform/kerberos_logon.h),
// zeroed first so that padding reads 0, each counted string's Buffer holding the offset of its
// characters from the block's start, MaximumLength Length + 2 and no terminators in the block.
//
//   Interactive            KERB_INTERACTIVE_UNLOCK_LOGON, MessageType KerbInteractiveLogon,
//                          LogonId 0: domain at 64, then user name and password, in clear
//   InteractiveProtected   the same, the password protected with CredProtectW for this machine
//   Certificate            KERB_CERTIFICATE_LOGON, MessageType KerbCertificateLogon: empty
//                          domain and user name, the PIN in clear at 72, zeros up to a multiple
//                          of 8, then KERB_SMARTCARD_CSP_INFO (MessageType 1, KeySpec
//                          AT_KEYEXCHANGE, the card, reader, container and CSP names each with
//                          its NUL, zeros up to a multiple of 8; dwCspInfoLen and CspDataLength
//                          that length)
//   CertificatePin         the same without CSP information (CspDataLength 0, CspData 0)
//   Bytes                  the bytes given, as they are
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/logonui/secret_bytes.h"

namespace qvlogonui {

enum class RemoteLogonKind { Interactive, InteractiveProtected, Certificate, CertificatePin, Bytes };

struct RemoteLogon {
    RemoteLogonKind kind = RemoteLogonKind::Interactive;
    std::u16string domain;
    std::u16string user;
    std::u16string password;  // also the PIN of a certificate logon
    std::u16string reader;
    std::u16string card;
    std::u16string container;
    std::u16string csp;
    SecretBytes bytes;  // Bytes

    ~RemoteLogon();
};

// "interactive", "interactive-protected", "certificate", "certificate-pin", "bytes".
std::string remoteLogonKindText(RemoteLogonKind kind);

// A text a counted string cannot hold (more than 32766 characters), or CredProtectW failing.
class RemotePackingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The packed block. Throws RemotePackingError.
SecretBytes packRemoteLogon(const RemoteLogon& logon);

}  // namespace qvlogonui
