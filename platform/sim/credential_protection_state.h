// The stand-in's credential protection behind CredProtectW, CredIsProtectedW and
// CredUnPackAuthenticationBufferW, for the parts of the simulated machine that must read a
// protected credential themselves (the LSA unprotects the passwords and PINs it is handed).
//
// A protected text is "QVCP:" + the protection type's digit + ":" + base64 of a 12-byte nonce, the
// AES-256-GCM ciphertext of the clear text's UTF-16LE bytes and the 16-byte tag, under the
// machine's credential-protection secret (platform/sim/machine_secret.h). The protection type,
// and for CredUserProtection the protecting user's SID, are authenticated with it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wincred.h"

namespace qvsim::detail {

// The characters of the protected text of a clear text of `clearChars` characters, without a
// terminator.
std::size_t protectedLength(std::size_t clearChars);

// The protected text of `clear`, CredTrustedProtection or CredUserProtection (bound to the
// process's user); nothing when the machine's secret is not available.
std::optional<std::u16string> protectCredential(std::u16string_view clear,
                                                CRED_PROTECTION_TYPE type);

// The protection type of a text in the protected form, whether or not it decrypts here; nothing
// for any other text (a clear one).
std::optional<CRED_PROTECTION_TYPE> protectionOf(std::u16string_view text);

enum class CredentialText {
    Clear,        // not a protected text: `clear` is a copy of it
    Unprotected,  // a protected text: `clear` is what was protected
    NotHere,      // a protected text that does not decrypt here (another machine root, another
                  // user, altered): `clear` is empty
};

// Reads a credential that may be protected. NUL characters at the end of `text` are not part of
// it (a packed PIN carries its terminators in its length). The caller wipes `clear` when done.
CredentialText unprotectCredential(std::u16string_view text, std::u16string& clear);

}  // namespace qvsim::detail
