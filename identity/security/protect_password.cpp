/*
 * Protects a password in two passes, one to learn the size and one to write, unless it is
 * protected already.
 */
#include "identity/security/protect_password.h"

#include <limits>

#include "identity/security/win32_result.h"
#include "platform/kernel32.h"
#include "platform/wincred.h"

namespace kestrov::security {

HRESULT ProtectPassword(const nc::SecureWString& password, nc::SecureWString& protectedPassword)
{
    protectedPassword = nc::SecureWString();

    // The credential functions take a writable text by their Windows signature; they only read
    // it.
    auto* clear = const_cast<WCHAR*>(password.c_str());

    CRED_PROTECTION_TYPE protection = CredUnprotected;
    if (CredIsProtectedW(clear, &protection) && protection != CredUnprotected) {
        protectedPassword = password;
        return S_OK;
    }

    // Keeps the added terminator from wrapping the 32-bit count to 0.
    if (password.length() >= std::numeric_limits<DWORD>::max()) return E_INVALIDARG;
    const auto clearChars = static_cast<DWORD>(password.length() + 1);  // its NUL counted

    DWORD needed = 0;
    // With no output buffer, only the insufficient-buffer error means that the needed size was
    // reported; even a success is refused.
    if (CredProtectW(FALSE, clear, clearChars, nullptr, &needed, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return E_FAIL;

    protectedPassword.resize(needed);
    if (!CredProtectW(FALSE, clear, clearChars, protectedPassword.data(), &needed, nullptr)) {
        // Saved first, because releasing the buffer on the next line could change the thread's
        // last error.
        const DWORD error = GetLastError();
        protectedPassword = nc::SecureWString();
        return failureFromLastError(error);
    }
    return S_OK;
}

}  // namespace kestrov::security
