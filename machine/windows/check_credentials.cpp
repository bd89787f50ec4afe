#include "machine/windows/check_credentials.h"

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "runtime/text_conversion.h"

namespace nc::win {

bool CheckCredentials(const std::string& userName, const std::string& domain,
                      const SecureWString& password)
{
    const std::u16string wideUser = utf8ToWide(userName);
    const std::u16string wideDomain = utf8ToWide(domain);
    HANDLE token = nullptr;
    if (!LogonUserW(wideUser.c_str(), wideDomain.c_str(), password.c_str(),
                    LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token))
        return false;
    CloseHandle(token);
    return true;
}

// The ANSI code page of a Windows machine is no UTF-8 one, so the narrow texts go through the
// wide check rather than LogonUserA.
bool CheckCredentials(const std::string& userName, const std::string& domain,
                      const SecureBuffer& password)
{
    return CheckCredentials(userName, domain,
                            utf8ToWideSecure(password.c_str(), password.size()));
}

}  // namespace nc::win
