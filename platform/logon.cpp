// LogonUserW and LogonUserA: password checks against the simulated machine's accounts, local,
// domain and Azure AD, named as the simulated LSA names them.
#include <cstring>
#include <string>

#include "platform/advapi32.h"
#include "platform/kernel32.h"
#include "platform/sim/accounts_state.h"
#include "platform/sim/identity_state.h"
#include "platform/sim/logon_accounts_state.h"
#include "platform/sim/machine.h"
#include "platform/text.h"

namespace {

// A UTF-16 copy of a password that is wiped when it goes.
struct PasswordCopy {
    std::u16string text;
    ~PasswordCopy() { qvsim::detail::wipe(text); }
};

bool knownLogonType(DWORD type)
{
    switch (type) {
    case LOGON32_LOGON_INTERACTIVE:
    case LOGON32_LOGON_NETWORK:
    case LOGON32_LOGON_BATCH:
    case LOGON32_LOGON_SERVICE:
    case LOGON32_LOGON_UNLOCK:
    case LOGON32_LOGON_NETWORK_CLEARTEXT:
    case LOGON32_LOGON_NEW_CREDENTIALS: return true;
    default: return false;
    }
}

// The Win32 error of a logon that found `check`; a password in another state than normal is
// refused with that state, which only the one who knows the password learns.
DWORD logonError(const qvsim::detail::PasswordCheck& check)
{
    using qvsim::detail::PasswordVerdict;
    switch (check.verdict) {
    case PasswordVerdict::NoSuchUser:
    case PasswordVerdict::WrongPassword: return ERROR_LOGON_FAILURE;
    case PasswordVerdict::Disabled: return ERROR_ACCOUNT_DISABLED;
    case PasswordVerdict::Accepted: break;
    }
    switch (check.state) {
    case qvsim::PasswordState::MustChange: return ERROR_PASSWORD_MUST_CHANGE;
    case qvsim::PasswordState::ChangeRequired: return ERROR_PASSWORD_CHANGE_REQUIRED;
    case qvsim::PasswordState::Expired: return ERROR_PASSWORD_EXPIRED;
    case qvsim::PasswordState::Normal: break;
    }
    return ERROR_SUCCESS;
}

// The account a logon names, as the LSA reads a logon (logon_accounts_state.h). A domain whose
// controllers cannot be reached answers its error before any password is compared.
DWORD checkAccount(const std::u16string& userName, const std::u16string& domain,
                   const std::u16string& password, std::string& sid)
{
    if (const std::uint32_t unreachable =
            qvsim::detail::unreachableLogonAccountError(domain, userName))
        return unreachable;
    const qvsim::detail::PasswordCheck check =
        qvsim::detail::checkLogonAccount(domain, userName, &password);
    const DWORD error = logonError(check);
    if (error == ERROR_SUCCESS) sid = check.sid;
    return error;
}

DWORD logOn(const std::u16string& userName, const std::u16string& domain,
            const std::u16string& password, DWORD logonType, DWORD logonProvider, PHANDLE token)
{
    if (token == nullptr || !knownLogonType(logonType) ||
        logonProvider != LOGON32_PROVIDER_DEFAULT)
        return ERROR_INVALID_PARAMETER;
    std::string sid;
    const DWORD error = checkAccount(userName, domain, password, sid);
    if (error != ERROR_SUCCESS) return error;
    *token = qvsim::detail::openKernelObject(
        {qvsim::detail::ObjectKind::Token, TOKEN_QUERY, std::move(sid)});
    return ERROR_SUCCESS;
}

// The common course: an injected failure, the check, the record of the attempt.
BOOL logOnRecorded(const char* function, const std::u16string& userName,
                   const std::u16string& domain, const std::u16string& password, DWORD logonType,
                   DWORD logonProvider, PHANDLE token)
{
    DWORD error = ERROR_SUCCESS;
    if (auto injected = qvsim::takeFailure(function))
        error = *injected;
    else
        error = logOn(userName, domain, password, logonType, logonProvider, token);
    qvsim::detail::recordLogon({function, qvplatform::toUtf8(userName), qvplatform::toUtf8(domain),
                                logonType, logonProvider, error == ERROR_SUCCESS, error});
    if (error == ERROR_SUCCESS) return TRUE;
    SetLastError(error);
    return FALSE;
}

std::u16string wide(LPCWSTR text) { return text != nullptr ? std::u16string(text) : u""; }
// Converted without a narrow copy, since the text may be a password.
std::u16string fromAnsi(LPCSTR text)
{
    if (text == nullptr || *text == '\0') return u"";
    const int units = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (units <= 1) return u"";
    std::u16string converted(static_cast<std::size_t>(units), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, converted.data(), units);
    converted.resize(static_cast<std::size_t>(units) - 1);
    return converted;
}

}  // namespace

extern "C" {

BOOL LogonUserW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD logonType,
                DWORD logonProvider, PHANDLE token)
{
    const PasswordCopy secret{wide(password)};
    return logOnRecorded("LogonUserW", wide(userName), wide(domain), secret.text, logonType,
                         logonProvider, token);
}

BOOL LogonUserA(LPCSTR userName, LPCSTR domain, LPCSTR password, DWORD logonType,
                DWORD logonProvider, PHANDLE token)
{
    const PasswordCopy secret{fromAnsi(password)};
    return logOnRecorded("LogonUserA", fromAnsi(userName), fromAnsi(domain), secret.text,
                         logonType, logonProvider, token);
}

}  // extern "C"
