// The protection of a password (or PIN) before it goes into a packed logon: CredProtectW for
// this machine, so that the text LogonUI passes on never holds the clear password.
#pragma once

#include "platform/windows_types.h"
#include "runtime/secure_buffer.h"

namespace kestrov::security {

// Empties `protectedPassword`, then fills it with `password` protected for this machine. A text
// CredIsProtectedW already reports protected is copied as it is (its own length). Otherwise the
// output's length is the character count CredProtectW reports, its terminator counted: n + 1
// for a protected text of n characters, the last counted character NUL. The empty password is
// protected too.
//
// S_OK; E_FAIL when the size probe does not fail with ERROR_INSUFFICIENT_BUFFER;
// HRESULT_FROM_WIN32 of the last error when the protection itself fails (E_FAIL when that error
// would read as success). After a failure the output is empty. Logs nothing.
HRESULT ProtectPassword(const nc::SecureWString& password, nc::SecureWString& protectedPassword);

}  // namespace kestrov::security
