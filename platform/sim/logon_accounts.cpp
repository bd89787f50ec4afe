/*
 * Sends a logon's domain and user name either to the local accounts or to the directory. Both
 * checkLogonAccount and unreachableLogonAccountError split on the same test, so an account checked
 * locally can't be reported as depending on an unreachable domain; a change to one condition
 * belongs in the other too.
 */
#include "platform/sim/logon_accounts_state.h"

#include "platform/sim/domain_accounts_state.h"
#include "platform/sim/domain_state.h"
#include "platform/sim/text_case.h"
#include "platform/text.h"

namespace qvsim::detail {
namespace {

bool isUpn(const std::u16string& userName) { return userName.find(u'@') != std::u16string::npos; }

// The directory's domain of a logon that names no local account: none for a local domain.
std::string directoryDomain(const std::u16string& domain)
{
    return isLocalLogonDomain(domain) ? std::string() : qvplatform::toUtf8(domain);
}

}  // namespace

bool isLocalLogonDomain(const std::u16string& domain)
{
    if (domain.empty() || domain == u".") return true;
    return sameTextIgnoringCase(domain, computerName());
}

PasswordCheck checkLogonAccount(const std::u16string& domain, const std::u16string& userName,
                                const std::u16string* password)
{
    if (isLocalLogonDomain(domain) && !isUpn(userName))
        return checkLocalPassword(userName, password);
    return checkDirectoryPassword(directoryDomain(domain), qvplatform::toUtf8(userName), password);
}

std::uint32_t unreachableLogonAccountError(const std::u16string& domain,
                                           const std::u16string& userName)
{
    if (isLocalLogonDomain(domain) && !isUpn(userName)) return 0;
    return unreachableLogonDomainError(directoryDomain(domain), qvplatform::toUtf8(userName));
}

}  // namespace qvsim::detail
