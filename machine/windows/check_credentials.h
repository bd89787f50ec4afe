// The password check of a Windows account by a network logon (LogonUserW); the token of a
// successful logon is closed at once. Nothing is logged or thrown: the answer is whether Windows
// accepted the password. A password buffer without storage counts as the empty password.
#pragma once

#include <string>

#include "runtime/secure_buffer.h"

namespace nc::win {

// User name, domain and password in UTF-8; all three are converted to UTF-16 for the check, so
// that names and passwords outside ASCII are checked as typed.
bool CheckCredentials(const std::string& userName, const std::string& domain,
                      const SecureBuffer& password);

// User name and domain in UTF-8, the password in UTF-16.
bool CheckCredentials(const std::string& userName, const std::string& domain,
                      const SecureWString& password);

}  // namespace nc::win
