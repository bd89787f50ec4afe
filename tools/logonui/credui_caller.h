// The program that opened the credential dialog (CPUS_CREDUI), as the LogonUI stand-in plays it.
//
// It may hand the dialog a credential to start from: a user name ("DOMAIN\user" or a UPN) and a
// password, packed with CredPackAuthenticationBufferW without flags (the password in clear), which
// the dialog passes to the provider's SetSerialization. When the dialog hands a credential back
// (CPGSR_RETURN_CREDENTIAL_FINISHED), the caller reads it with CredUnPackAuthenticationBufferW
// (CRED_PACK_PROTECTED_CREDENTIALS, so a protected password comes out clear) and checks it with
// LogonUserW (LOGON32_LOGON_INTERACTIVE, LOGON32_PROVIDER_DEFAULT), closing the token at once.
// Passwords stay in buffers that are wiped, and are never printed.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/windows_types.h"
#include "tools/logonui/secret_bytes.h"

namespace qvlogonui {

// The credential the caller hands the dialog; the password is wiped when it goes.
struct CredUIIncoming {
    std::u16string name;  // "DOMAIN\user" or a UPN
    std::u16string password;

    ~CredUIIncoming();
};

// CredPackAuthenticationBufferW refused the credential; the message says why.
class CredUIPackingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The packed block, exactly its size. Throws CredUIPackingError.
SecretBytes packIncomingCredential(const CredUIIncoming& incoming);

// What the caller made of a credential the dialog handed back.
struct CallerCheck {
    // The account as the credential names it: "DOMAIN\user", or the user name alone when the
    // credential names no domain (a UPN); empty when it could not be read.
    std::string account;
    bool accepted = false;
    // The Win32 error of the failed step (CredUnPackAuthenticationBufferW or LogonUserW); 0
    // when the logon was accepted.
    std::uint32_t error = 0;
};

// Unpacks the `size` bytes at `block` and checks them with LogonUserW.
CallerCheck checkReturnedCredential(const BYTE* block, ULONG size);

}  // namespace qvlogonui
